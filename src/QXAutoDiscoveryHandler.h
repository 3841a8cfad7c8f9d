// Loaded-class discovery: the collector asks which classes the language agent
// has loaded; a discovery thread opens a temporary connection, announces the
// discovery and calls the language agent's callbacks, whose results are
// written on that connection until the final one closes it.
#pragma once

// Control thread: one "qxc_req:action=discover_loaded_classes" line.
void startLoadedClassDiscovery(const char* clientMsg);
// Any thread: one result of the language agent (exported as wraphandleMessageForDiscovery).
void handleMessageForDiscovery(const char* discoverList);
// Waits for the discovery thread of the current instance (shutdown and tests).
void qxJoinDiscoveryThread();
