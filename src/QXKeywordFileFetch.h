// Fetches of collector-held files on the control connection, TCP or websocket:
// the file of a file-based keyword ("send_file") and an instrumentation profile
// ("send_instrumentation_profile"). The control thread asks and reads the reply
// itself, through the control connection's line buffer: bytes already buffered
// behind the command being applied are seen, and whatever is not the reply
// (the next commands, heart-beats) stays in the buffer for the dispatcher.
// Each fetch has one deadline, the instance's TimeOut, however many reads it takes.
#pragma once

#include <atomic>
#include <cstdint>

// Largest file a fetch accepts; a larger announced size is refused and its bytes are skipped.
constexpr int64_t QX_MAX_FETCHED_FILE_SIZE = 16LL * 1024 * 1024;

// Test seam: the pause before a profile request is sent again, ms (0: 5 s, 2 s in the proxy process).
extern std::atomic<int> qxProfileRetryPauseMs;

#include "ServerState.h"

// 1 when `keyword` is one of the critical keywords, whose fetch time-out closes the control connection.
int isCriticalFile(const char* keyword);

// The fetched text of row `kwIdx` (owned by the row's record) or null. The profile fetch sends the
// record's file name and takes the record's size in bytes.
char* getFileFromQXC(char* keyword, int kwIdx);
char* getInstProfileFile(char* keyword, int kwIdx);
// The same over the websocket control connection.
char* get_file_from_QXC_lws(char* keyword, int kwIdx);
char* get_inst_profile_lws(char* keyword, int kwIdx);
// The fetch of the transport in use.
char* get_file_from_QXC_wrapper(char* keyword, int kwIdx);
char* get_instr_profile_wrapper(char* keyword, int kwIdx);

// Takes the next `size` bytes behind the line being dispatched out of the control connection's
// buffer into `out` (null: they are skipped), receiving within `waitUs`: false when they did not
// all come. The bytes taken never reach the dispatcher.
bool qxTakeBytesBehindLine(char* out, int64_t size, long long waitUs);
