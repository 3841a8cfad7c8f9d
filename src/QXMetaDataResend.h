// Meta-data re-send: the collector may ask again for the meaning of the ids the
// agent uses (methods, headers, BTs, queries, resource URLs, exception texts), and a new test run
// gets all of them on its fresh data connection.
#pragma once

// One collector line "qx_meta_data_req:action=send_meta_data;...": the records it
// names go to the control connection, the data connection or both. The line is
// split in place. Control thread.
void processClientMessage(char* clientMsg);
// Every cached record on the data connection, behind record 11 "All". Data thread.
void dumpALLMetaDataOnTestStart();
// Sends one answer line to the agent that asked; false when it could not be sent.
using QXMetaReply = bool (*)(void* ctx, const char* line, int len);
// The proxy's answer to an agent's line "qx_meta_data_req:action=send_meta_data;5_<method>,...": each
// method the items name gets its id in the current instance's method table (a new method is filed
// with the next id) and the answer "qx_meta_data_rep:result=5,<method>,<id>" through `reply`. Only a
// line of exactly two ";"-fields is answered. The line is split in place.
void processAgentMessage(char* clientMsg, QXMetaReply reply, void* ctx);
// Where the records of a request go.
enum QXMetaDestination : int { QX_META_TO_CONTROL = 0, QX_META_TO_DATA = 1, QX_META_TO_BOTH = 2 };
