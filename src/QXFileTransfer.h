// File transfer: the collector fetches a file from the agent's logs or config
// folder (download) or places one there (upload). The request is answered on
// the control connection; the file travels on a bulk connection of its own,
// served by a transfer thread, one transfer at a time per instance.
#pragma once

#include <atomic>

// A line beginning "download_file_req" or "upload_file_req". Control thread.
void handleUploadDownload(char* clientMsg);
// True while a transfer of the current instance is under way.
bool qxFileTransferPending();

// Largest upload accepted, in bytes.
constexpr long QX_MAX_UPLOAD_SIZE = 16L << 20;
// Test seam: the wait before a bulk connection is closed after its transfer (5,000 ms for hosts).
extern std::atomic<int> qxBulkCloseWaitMs;
// Test seam: the time limit of each send and receive of a plain-socket bulk connection whose
// request named no TimeOut (60,000 ms for hosts), so a collector that stops reading frees the
// transfer slot.
extern std::atomic<int> qxBulkDefaultTimeOutMs;
// Test seam: when set, the transfer thread is taken as not started.
extern std::atomic<bool> qxTransferThreadStartFails;
