// Thread and heap dumps of the monitored process, taken by the host through its
// registered callbacks: the thread dump travels on the control connection between a
// header and a trailer line; a heap-dump file goes to the collector on a bulk connection.
#pragma once

#include <cstddef>
#include <string>

// A line beginning "qx_meta_data_req:action=get_thread_dump;". Control thread.
void handleThreadDump(char* clientMsg);
// Writes `qxcmsg` on the control connection; with `logerror`, first an error trace line
// ("%s '%s'" with the received line when given).
void sendThreadDataToQXC(const char* logerror, const char* qxcmsg, const char* clientMsg);

// Largest part of a heap-dump file shipped, in bytes.
constexpr long QX_MAX_HEAP_DUMP_SHIPPED = 131072;
// The first `limit` bytes of a file (all of a shorter one) into `out`: false, logged, when it
// cannot be opened or read.
bool qxReadFileHead(const char* path, size_t limit, std::string& out);
