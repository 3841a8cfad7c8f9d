#include "QXKeywordFileFetch.h"

#include <apr_poll.h>
#include <apr_time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "QXFileBasedKeywords.h"
#include "Server.h"
#include "lws_handler.h"
#include "QXInstance.h"
#include "QXSocketManager.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"

std::atomic<int> qxProfileRetryPauseMs{0};

namespace {

constexpr int kRequestSize = 1024;
constexpr int kHeaderSize = 256;
// A collector that keeps answering with failure lines, or with the files of other
// keywords, is given up on after this many.
constexpr int kMaxResends = 8;
constexpr int kMaxForeignReplies = 8;
constexpr long long kDefaultTimeOutUs = 60000000LL;

constexpr std::string_view kFileHeader = "qx_control_rep:action=file;keyword=";
constexpr std::string_view kFileFailure = "qx_control_rep:action=Failed";
constexpr std::string_view kProfileHeader = "qx_control_rep:action=instrumentation_profile";
constexpr std::string_view kProfileFailure = "qx_control_rep:action=FailedInstrumentationProfile";

enum class Transport { Tcp, Websocket };

// One fetch's use of the control connection and its line buffer. Bytes before `scan` (from
// where the fetch began) are lines that are not the reply: they stay for the dispatcher.
struct FetchLink {
  QXProxyInstance_t* app;
  controlSocketBuffer_t* b;
  Transport transport;
  apr_time_t deadline;
  int scan;
};

enum class Got { Line, TimedOut, Lost, Unterminated };

// The longest line the reply is read in: a reply header that has not ended within it never will.
constexpr int kLineMax = 1023;

char* base(const FetchLink& l) { return l.b->read_socket_buf; }

bool openLink(FetchLink& l, QXProxyInstance_t* app, Transport t) {
  controlSocketBuffer_t* b = &app->ctrlBufInfo;
  if (!b->read_socket_buf) return false;
  if (t == Transport::Tcp && !app->control.skt.load()) return false;
  const long long waitUs = app->TimeOut > 0 ? app->TimeOut : kDefaultTimeOutUs;
  l = FetchLink{app, b, t, apr_time_now() + waitUs, std::max(b->readOffset, b->heldUntil)};
  l.scan = std::min(l.scan, b->writeOffset);
  return true;
}

bool sendBytes(FetchLink& l, const char* buf, int len) {
  if (l.transport == Transport::Websocket) return qxLwsSendControl(l.b, buf, len) == 0;
  char error_buf[256] = "";
  return qxSendOnControlSocket(l.app, buf, len, error_buf, sizeof error_buf) == len;
}

// Drops bytes [from, to) of the buffer: they were the fetch's.
void removeBytes(FetchLink& l, int from, int to) {
  controlSocketBuffer_t* b = l.b;
  const int n = to - from;
  if (n <= 0) return;
  std::memmove(base(l) + from, base(l) + to, static_cast<size_t>(b->writeOffset - to));
  b->writeOffset -= n;
  b->readBytes -= n;
  base(l)[b->writeOffset] = 0;
}

bool waitReadable(apr_socket_t* skt, apr_pool_t* pool, apr_time_t deadline) {
  apr_pollfd_t pfd{};
  pfd.p = pool;
  pfd.desc_type = APR_POLL_SOCKET;
  pfd.reqevents = APR_POLLIN | APR_POLLERR | APR_POLLHUP | APR_POLLNVAL;
  pfd.desc.s = skt;
  for (;;) {
    apr_time_t left = deadline - apr_time_now();
    if (left <= 0) return false;
    apr_int32_t ready = 0;
    apr_status_t rv = apr_poll(&pfd, 1, &ready, left);
    if (APR_STATUS_IS_EINTR(rv)) continue;
    return rv == APR_SUCCESS && ready > 0;
  }
}

// Appends one receive to the buffer: the count, 0 when nothing came by the deadline, -1 when the
// connection is gone or the buffer is full.
int receiveMore(FetchLink& l) {
  controlSocketBuffer_t* b = l.b;
  const int room = static_cast<int>(b->read_len) - b->writeOffset;
  if (room < 2 || closeCtrlThread.load()) return -1;
  if (l.transport == Transport::Websocket) return qxLwsReceiveControl(b, l.deadline - apr_time_now());
  apr_socket_t* skt = l.app->control.skt.load();
  if (!skt) return -1;
  if (!waitReadable(skt, l.app->control_pool, l.deadline)) return 0;
  char error_buf[256] = "";
  const int n = qxlb_read_bytes(skt, base(l) + b->writeOffset, room, error_buf, sizeof error_buf);
  if (n <= 0) return -1;
  b->writeOffset += n;
  b->readBytes += n;
  return n;
}

// True when the bytes at `scan` that have no line end yet hold the reply header `header`.
bool pendingHeader(const FetchLink& l, std::string_view header) {
  const int avail = l.b->writeOffset - l.scan;
  return avail > 0 && std::string_view(base(l) + l.scan, static_cast<size_t>(avail)).find(header) != std::string_view::npos;
}

// Waits for the next complete line at `scan`; its end (behind its newline) goes to `end`. A reply
// header (`header`) whose line has not ended by the deadline, or within the longest line, is
// Unterminated.
Got awaitLine(FetchLink& l, int* end, std::string_view header) {
  for (;;) {
    const int avail = l.b->writeOffset - l.scan;
    if (const void* nl = avail > 0 ? std::memchr(base(l) + l.scan, '\n', static_cast<size_t>(avail)) : nullptr) {
      *end = static_cast<int>(static_cast<const char*>(nl) - base(l)) + 1;
      return Got::Line;
    }
    const bool late = apr_time_now() >= l.deadline;
    if ((avail >= kLineMax || late) && pendingHeader(l, header)) return Got::Unterminated;
    if (late) return Got::TimedOut;
    const int n = receiveMore(l);
    if (n < 0) return Got::Lost;
  }
}

// A reply header without its line end: the collector is told, the record stays as it was, and the
// broken reply is dropped.
char* headerWithoutLineEnd(FetchLink& l, const char* keyword) {
  qxAppendStartReplyError(l.app, "Failed to get response of '%s' file base keyword", keyword);
  const int avail = l.b->writeOffset - l.scan;
  QX_LOG("CONTROL_THREAD", "Error", "NewLine not found in buf '%.*s', returning", std::min(avail, kLineMax),
         base(l) + l.scan);
  removeBytes(l, l.scan, l.b->writeOffset);
  return nullptr;
}

// Takes the next `size` bytes at `scan` into `out` (null: they are skipped), receiving as they
// come: false when they did not all come by the deadline.
bool takeBytes(FetchLink& l, char* out, int64_t size) {
  int64_t held = 0;
  while (held < size) {
    const int avail = l.b->writeOffset - l.scan;
    if (avail > 0) {
      const int n = static_cast<int>(std::min<int64_t>(avail, size - held));
      if (out) std::memcpy(out + held, base(l) + l.scan, static_cast<size_t>(n));
      removeBytes(l, l.scan, l.scan + n);
      held += n;
      continue;
    }
    if (apr_time_now() >= l.deadline || receiveMore(l) < 0) return false;
  }
  return true;
}

void clearEntry(keywordInfo& e) {
  if (e.content) QX_MEM_FREED("keyword file", e.content, -1);
  std::free(e.content);
  e.content = nullptr;
  e.size = 0;
  e.lmd = 0;
}

// The text of `size` bytes behind a reply header, into the row's record. Partial text is never kept.
char* takeContent(FetchLink& l, keywordInfo& entry, const char* keyword, int64_t size, long long lmd) {
  clearEntry(entry);
  if (size > QX_MAX_FETCHED_FILE_SIZE) {
    QX_LOG("CONTROL_THREAD", "Error", "The '%s' file of %lld bytes is larger than %lld bytes: refused", keyword,
           static_cast<long long>(size), static_cast<long long>(QX_MAX_FETCHED_FILE_SIZE));
    takeBytes(l, nullptr, size);
    return nullptr;
  }
  auto* content = static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1));
  if (!content) {
    QX_MEM_OUT_OF_MEMORY("keyword file", static_cast<long long>(size) + 1, -1);
    QX_LOG("CONTROL_THREAD", "Error", "The '%s' file of %lld bytes cannot be held: out of memory", keyword,
           static_cast<long long>(size));
    takeBytes(l, nullptr, size);
    return nullptr;
  }
  QX_MEM_MALLOCED("keyword file", content, static_cast<long long>(size) + 1, -1);
  if (!takeBytes(l, content, size)) {
    QX_LOG("CONTROL_THREAD", "Error", "Unable to receive response from QXC while reading content of file, for timeout[%lld]",
           static_cast<long long>(l.app->TimeOut));
    QX_MEM_FREED("keyword file", content, -1);
    std::free(content);
    return nullptr;
  }
  entry.content = content;
  entry.size = size;
  entry.lmd = lmd;
  QX_CTRL_LOG(0, "Info", "Received '%s': size %lld, lmd %lld", keyword, static_cast<long long>(size), lmd);
  return content;
}

// A file header names the keyword asked for, not a longer one that begins with it.
bool headerNames(std::string_view header, std::string_view expected) {
  if (header.substr(0, expected.size()) != expected) return false;
  if (header.size() == expected.size()) return true;
  const char next = header[expected.size()];
  return next == '%' || next == ';' || next == '\r';
}

void logLost(const char* what) {
  QX_LOG("CONTROL_THREAD", "Error", "Response from QXC: Unable to read response '%s'. Error : '%s'", what,
         "connection ended");
}

char* fileTimedOut(FetchLink& l, const char* keyword, keywordInfo& entry) {
  if (isCriticalFile(keyword)) {
    char text[kRequestSize];
    int n = std::snprintf(text, sizeof text,
                          "Expecting response for '%s' but Timeout has occured while reading data from QXC. Closing "
                          "control connection.\n",
                          keyword);
    n = std::min(n, static_cast<int>(sizeof text) - 1);
    sendBytes(l, text, n);
    QX_LOG("CONTROL_THREAD", "Error", "%.*s", n - 1, text);
    l.app->QXSys.closeCtrlConFlag = 1;
  }
  qxAppendStartReplyError(l.app, "Timeout has occured while reading response from QXC for '%s' file based keyword.",
                        keyword);
  QX_LOG("CONTROL_THREAD", "Error",
         "Timeout has occured while reading data from QXC for file '%s'. Going to break from while  and return.",
         keyword);
  return entry.content;
}

// A reply header for the file of another keyword: its text is read and dropped. False ends the fetch.
bool skipForeignFile(FetchLink& l, keywordInfo& entry, const char* keyword, std::string_view header, bool afterResend,
                     int64_t size) {
  QX_LOG("CONTROL_THREAD", "Error",
         "Response from QXC: Didn't receive expected header message '%.*s'.Going to read data upto size bytes.",
         static_cast<int>(std::min<size_t>(header.size(), kHeaderSize)), header.data());
  qxAppendStartReplyError(l.app,
                        afterResend ? "Didn't receive expected header message while reading response from QXC for '%s' "
                                      "file based keyword."
                                    : "Didn't receive expected header message while reading response  from QXC for "
                                      "'%s' file based keyword.",
                        keyword);
  clearEntry(entry);
  if (takeBytes(l, nullptr, size)) return true;
  QX_LOG("CONTROL_THREAD", "Error", "Unable to receive response from QXC while reading content of file, for timeout[%lld]",
         static_cast<long long>(l.app->TimeOut));
  return false;
}

char* fetchFile(Transport t, char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  keywordInfo* entry = qxKeywordInfo(app, kwIdx);
  if (!entry || !keyword) return nullptr;
  FetchLink l{};
  if (!openLink(l, app, t)) {
    QX_LOG("CONTROL_THREAD", "Error", "control socket not present");
    return nullptr;
  }
  char request[kRequestSize];
  int reqLen = std::snprintf(request, sizeof request, "qx_control_req:action=send_file;keyword=%s;\n", keyword);
  reqLen = std::min(reqLen, static_cast<int>(sizeof request) - 1);
  char expected[kHeaderSize];
  std::snprintf(expected, sizeof expected, "qx_control_rep:action=file;keyword=%s", keyword);
  QX_CTRL_LOG(0, "Info", "Sending msg (%.*s) to QXC", reqLen - 1, request);
  if (!sendBytes(l, request, reqLen)) {
    logLost(request);
    return nullptr;
  }
  int resends = 0;
  int foreign = 0;
  bool afterResend = false;  // the line right after a re-sent request is only searched for the header
  for (;;) {
    int end = 0;
    const Got got = awaitLine(l, &end, kFileHeader);
    if (got == Got::Lost) {
      logLost(keyword);
      return nullptr;
    }
    if (got == Got::Unterminated) return headerWithoutLineEnd(l, keyword);
    if (got == Got::TimedOut) return fileTimedOut(l, keyword, *entry);
    std::string line(base(l) + l.scan, static_cast<size_t>(end - l.scan - 1));
    const size_t at = line.find(kFileHeader);
    if (at != std::string::npos) {
      removeBytes(l, l.scan, end);
      std::string header = line.substr(at);
      const bool isForeign = !headerNames(header, expected);
      char* name = nullptr;
      int size = 0;
      long long lmd = 0;
      getFileSizeAndLmd(header.data(), &name, &size, &lmd);
      if (size < 1) {
        QX_LOG("CONTROL_THREAD", "Error", "Size of file %lld is <= 0, returning", static_cast<long long>(size));
        return nullptr;
      }
      if (!isForeign) return takeContent(l, *entry, keyword, size, lmd);
      if (!skipForeignFile(l, *entry, keyword, line.substr(at), afterResend, size)) return nullptr;
      afterResend = false;
      if (++foreign >= kMaxForeignReplies) {
        QX_LOG("CONTROL_THREAD", "Error", "No file reply for the '%s' file based keyword", keyword);
        return nullptr;
      }
      continue;
    }
    if (line.find(kFileFailure) != std::string::npos) {
      removeBytes(l, l.scan, end);
      if (afterResend) {
        afterResend = false;
        continue;
      }
      QX_LOG("CONTROL_THREAD", "Error", "Response from QXC: File Not Present at Time '%s'. Going to read again.",
             keyword);
      if (++resends > kMaxResends || !sendBytes(l, request, reqLen)) {
        QX_LOG("CONTROL_THREAD", "Error", "No file reply for the '%s' file based keyword", keyword);
        return nullptr;
      }
      afterResend = true;
      continue;
    }
    afterResend = false;
    l.scan = end;  // another control line: it waits for the dispatcher
  }
}

// The collector may not have the profile yet: it is asked again after a pause (cut short by shutdown).
void profileRetryPause() {
  const int ms = qxProfileRetryPauseMs.load() > 0 ? qxProfileRetryPauseMs.load() : QXProxy.proxyServerFlag ? 2000 : 5000;
  const apr_time_t until = apr_time_now() + apr_time_from_msec(ms);
  while (!closeCtrlThread.load() && apr_time_now() < until) apr_sleep(std::min<apr_time_t>(20000, until - apr_time_now()));
}

char* fetchProfile(Transport t, char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  keywordInfo* entry = qxKeywordInfo(app, kwIdx);
  if (!entry || !keyword) return nullptr;
  const int64_t size = entry->size;
  if (size < 1 || size > QX_MAX_FETCHED_FILE_SIZE) {
    QX_LOG("CONTROL_THREAD", "Error", "Instrumentation profile '%s' of %lld bytes is not asked for", entry->fileName,
           static_cast<long long>(size));
    return nullptr;
  }
  FetchLink l{};
  if (!openLink(l, app, t)) {
    QX_LOG("CONTROL_THREAD", "Error", "control socket not present");
    return nullptr;
  }
  const char* name = entry->fileName;
  if (qxWorksThroughProxy(app))
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
  char request[kRequestSize];
  int reqLen = std::snprintf(request, sizeof request,
                             "qx_control_req:action=send_instrumentation_profile;status=%s;instrProfile=%s\n",
                             app->server.statusValue, name);
  reqLen = std::min(reqLen, static_cast<int>(sizeof request) - 1);
  QX_CTRL_LOG(0, "Info", "Sending msg (%.*s) to QXC", reqLen - 1, request);
  if (!sendBytes(l, request, reqLen)) {
    logLost(request);
    return nullptr;
  }
  bool resent = false;
  for (;;) {
    int end = 0;
    const Got got = awaitLine(l, &end, kProfileHeader);
    if (got == Got::Lost) {
      logLost(entry->fileName);
      return nullptr;
    }
    if (got == Got::Unterminated) return headerWithoutLineEnd(l, keyword);
    if (got == Got::TimedOut) {
      qxAppendStartReplyError(app, "Timeout get while reading response of '%s' file base keyword", keyword);
      QX_LOG("CONTROL_THREAD", "Error", "Timeout while waiting for instrumentation profile '%s'", entry->fileName);
      clearEntry(*entry);
      return nullptr;
    }
    std::string_view line(base(l) + l.scan, static_cast<size_t>(end - l.scan - 1));
    if (line.find(kProfileFailure) != std::string_view::npos) {
      removeBytes(l, l.scan, end);
      if (resent) {
        QX_LOG("CONTROL_THREAD", "Error", "received error second time folr instrprofile hence returning ");
        return nullptr;
      }
      QX_LOG("CONTROL_THREAD", "Error", "Response received: File Not Present at Time '%s'. Going to read again.",
             entry->fileName);
      profileRetryPause();
      QX_LOG("CONTROL_THREAD", "Error", "Sending request message again '%.*s'", reqLen - 1, request);
      if (!sendBytes(l, request, reqLen)) {
        logLost(request);
        return nullptr;
      }
      resent = true;
      continue;
    }
    if (line.find(kProfileHeader) != std::string_view::npos) {
      removeBytes(l, l.scan, end);
      const long long lmd = entry->lmd;
      return takeContent(l, *entry, entry->fileName, size, lmd);
    }
    l.scan = end;  // another control line: it waits for the dispatcher
  }
}

}  // namespace

int isCriticalFile(const char* keyword) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !keyword) return 0;
  const Server_t& s = app->server;
  for (int i = 0; i < std::min(s.numcriticalFile, QX_MAX_CRITICAL_FILES); ++i)
    if (s.criticalFileList[i] && std::strcmp(s.criticalFileList[i], keyword) == 0) return 1;
  return 0;
}

char* getFileFromQXC(char* keyword, int kwIdx) { return fetchFile(Transport::Tcp, keyword, kwIdx); }
char* getInstProfileFile(char* keyword, int kwIdx) { return fetchProfile(Transport::Tcp, keyword, kwIdx); }
char* get_file_from_QXC_lws(char* keyword, int kwIdx) { return fetchFile(Transport::Websocket, keyword, kwIdx); }
char* get_inst_profile_lws(char* keyword, int kwIdx) { return fetchProfile(Transport::Websocket, keyword, kwIdx); }

char* get_file_from_QXC_wrapper(char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  return app->lws_active == 1 ? get_file_from_QXC_lws(keyword, kwIdx) : getFileFromQXC(keyword, kwIdx);
}

char* get_instr_profile_wrapper(char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return nullptr;
  return app->lws_active == 1 ? get_inst_profile_lws(keyword, kwIdx) : getInstProfileFile(keyword, kwIdx);
}

bool qxTakeBytesBehindLine(char* out, int64_t size, long long waitUs) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || size < 0) return false;
  FetchLink l{};
  if (!openLink(l, app, app->lws_active == 1 ? Transport::Websocket : Transport::Tcp)) return false;
  l.deadline = apr_time_now() + waitUs;
  return takeBytes(l, out, size);
}
