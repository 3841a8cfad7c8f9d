// Re-route: the collector moves the agent to another collector, and may rename
// its tier, server and instance; outside cluster mode the settings file keeps
// the new collector and names for the next start of the process.
#pragma once

// The command "qx_control_req:action=reroute_ctrl_con;...": the run ends, the
// control connection closes and the control thread connects to the new
// collector. A host that is not IPv4 or a port outside 1-65535 changes nothing.
// The line is split in place. No reply is sent.
void handleReRouteCommand(char* clientMsg);
// Rewrites the tier, server, collector host and port lines of
// $QXHOME/config/qxsettings.conf from the current values; false when the file
// could not be read or replaced.
bool updateQXSettingFile();
// True when the control connection is a secure websocket with a verified collector certificate.
bool qxControlConnectionVerified();
