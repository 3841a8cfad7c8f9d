// Loaded-class discovery: the collector asks which classes the language agent
// has loaded; a discovery thread opens a temporary connection (to the
// collector, or to the proxy for an agent that works through one), announces
// the discovery and calls the language agent's callbacks. It stays the
// connection's only writer: the results, handed over on any thread, are
// written in order, each within a bound, until the final one closes it. One that
// gets no result for a long while is replaced by the next request.
#pragma once

#include <atomic>

// Control thread: one "qxc_req:action=discover_loaded_classes" line.
void startLoadedClassDiscovery(const char* clientMsg);
// Any thread: one result of the language agent (exported as wraphandleMessageForDiscovery).
void handleMessageForDiscovery(const char* discoverList);
// Ends the current instance's discovery (its connection closed, later results dropped) and waits
// for its thread, bounded: shutdown and tests.
void qxEndDiscovery();

// How long one write on the discovery connection may take, ms; past it the discovery is closed.
extern std::atomic<int> qxDiscoverySendWaitMs;
// How long a discovery whose callbacks returned may go without a result, ms, before a new request
// replaces it (5 minutes).
extern std::atomic<int> qxDiscoveryIdleMs;
