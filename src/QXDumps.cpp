#include "QXDumps.h"

#include <apr_pools.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "QXBCISettings.h"
#include "QXInstance.h"
#include "QXSocketManager.h"
#include "Server.h"
#include "qx_sdk.h"
#include "qxcore.h"
#include "qxlb_mt_log.h"

namespace {

constexpr int kLineSize = 1024;
constexpr int kResultSize = 4096;
constexpr int kShipHeaderSize = 2048;
constexpr const char* kHeapDumpWord = "run_async_command_rep:command=kyi_get_java_heap_dump;req_id=1;";

// Formats one control line; a line cut to the buffer still ends with its newline.
void sendLine(char* out, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void sendLine(char* out, int size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(out, static_cast<size_t>(size), format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n >= size) {
    n = size - 1;
    out[n - 1] = '\n';
  }
  qxSendControlBytes(out, static_cast<size_t>(n));
}

// The host's dump text, copied: the text stays the host's.
std::unique_ptr<std::string> threadDumpText() {
  thread_dump_func dump = thread_dump_callback_func.load();
  const char* text = dump ? dump() : nullptr;
  if (!text) return nullptr;
  try {
    return std::make_unique<std::string>(text);
  } catch (...) {
    return nullptr;
  }
}

void sendHeapDumpResult(bool taken) {
  char line[kResultSize];
  if (taken)
    sendLine(line, sizeof line, "%sTier=%s;Server=%s;Instance=%s;Result=Success;\n", kHeapDumpWord, getTierName(),
             getAppServerName(), getAppName());
  else
    sendLine(line, sizeof line,
             "%sTier=%s;Server=%s;Instance=%s;Result=Error;Output=Failed to generate output file for download due to "
             "some internal error.\n",
             kHeapDumpWord, getTierName(), getAppServerName(), getAppName());
}

struct PoolGuard {
  apr_pool_t* pool = nullptr;
  PoolGuard() {
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS) pool = nullptr;
  }
  ~PoolGuard() {
    if (pool) apr_pool_destroy(pool);
  }
};

}  // namespace

bool qxReadFileHead(const char* path, size_t limit, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    QX_CTRL_LOG(-1, "Error", "Error in opening file %s\n", path);
    return false;
  }
  out.resize(limit);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      QX_CTRL_LOG(-1, "Error", "Error in reading, Bytes read = %zu", got);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

void sendThreadDataToQXC(const char* logerror, const char* qxcmsg, const char* clientMsg) {
  if (logerror) {
    if (clientMsg)
      QX_IP_LOG(-1, "Error", "%s '%s'", logerror, clientMsg);
    else
      QX_IP_LOG(-1, "Error", "%s", logerror);
  }
  if (qxcmsg) qxSendControlBytes(qxcmsg, std::strlen(qxcmsg));
}

void handleThreadDump(char* clientMsg) {
  if (!clientMsg || !std::strstr(clientMsg, "CompressMode=")) {
    sendThreadDataToQXC("Invalid message received", "qx_meta_data_rep:action=get_thread_dump;result=Error\n",
                        clientMsg);
    return;
  }
  // Dumps always go uncompressed, whatever the request asks.
  std::unique_ptr<std::string> dump = threadDumpText();
  if (!dump) {
    sendThreadDataToQXC("Unable to take threaddump",
                        "qx_meta_data_rep:action=get_thread_dump;result=Error:<Unable to take threaddump please check "
                        "in bci error log.>\n",
                        nullptr);
    return;
  }
  char line[kLineSize];
  const int size = static_cast<int>(std::min<size_t>(dump->size(), INT_MAX));
  sendLine(line, sizeof line, "qx_meta_data_rep:action=get_thread_dump;Size=%d;CompressMode=%d;\n", size, 0);
  qxSendControlBytes(dump->data(), static_cast<size_t>(size));
  sendLine(line, sizeof line, "qx_meta_data_rep:action=get_thread_dump;result=Ok;Size=%d;CompressMode=%d;\n", size,
           0);
}

QX_EXPORT void handleHeapDump(char* clientMsg) {
  if (!qxCurrentInstance()) return;
  char* name = clientMsg ? std::strstr(clientMsg, "FileName=") : nullptr;
  if (!name) {
    sendThreadDataToQXC("Invalid message received",
                        "qx_meta_data_rep:action=get_heap_dump;result=Error:<Unable to take heapDump Because Of Invalid "
                        "file path\n",
                        clientMsg);
    return;
  }
  name += std::strlen("FileName=");
  if (char* end = std::strchr(name, ';')) *end = '\0';
  heap_dump_func dump = heap_dump_callback_func.load();
  const bool taken = dump && dump(name) != 0;
  if (!taken) QX_IP_LOG(-1, "Error", "%s", "error in heap dump");
  sendHeapDumpResult(taken);
}

QX_EXPORT void SendHeapDumpResponse(char* filejson) {
  if (!qxCurrentInstance() || !filejson) return;
  PoolGuard pool;
  apr_socket_t* skt = nullptr;
  lws_handler_t handler{};
  if (!pool.pool || create_a_temp_connection(&skt, &handler, pool.pool) != 0) {
    QX_CTRL_LOG(-1, "Error", "%s", "error while sending file for heap dump\n");
    if (handler.context) close_temp_connection(nullptr, &handler);
    return;
  }
  // The header announces what is actually shipped: the file is read before it goes out.
  std::string head;
  if (!qxReadFileHead(filejson, QX_MAX_HEAP_DUMP_SHIPPED, head)) {
    sendHeapDumpResult(false);
  } else {
    char line[kShipHeaderSize];
    sendLine(line, sizeof line, "%sTier=%s;Server=%s;Instance=%s;result=ok;content_size=%d\n", kHeapDumpWord,
             getTierName(), getAppServerName(), getAppName(), static_cast<int>(head.size()));
    if (!head.empty()) send_data_through_connection(skt, &handler, head.data(), static_cast<int>(head.size()));
  }
  close_temp_connection(skt, &handler);
}
