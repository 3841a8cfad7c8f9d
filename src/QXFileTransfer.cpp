#include "QXFileTransfer.h"

#include <apr_network_io.h>
#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "QXBCISettings.h"
#include "QXInstance.h"
#include "QXPrivateFile.h"
#include "QXReRoute.h"
#include "QXSocketManager.h"
#include "QXSys.h"
#include "Server.h"
#include "control_thread.h"
#include "lws_handler.h"
#include "qxlb_mt_log.h"
#include "qxlb_sock.h"
#include "qxlb_thread_handle.h"
#include "qxlb_utiles.h"

std::atomic<int> qxBulkCloseWaitMs{5000};
std::atomic<int> qxBulkDefaultTimeOutMs{60000};
std::atomic<bool> qxTransferThreadStartFails{false};

// One pending transfer; the transfer thread owns it once it runs.
struct UploadDownloadRequest {
  QXProxyInstance_t* app = nullptr;
  int operationType = 0;  // 1 download, 2 upload
  const char* replyWord = "";
  char fileName[512] = "";
  int fileType = 0;             // 2 logs folder, 3 config folder
  long long timeOutUs = -1;     // bulk socket time-out; -1 the default limit
  bool deleteFile = false;
  int requestId = -1;
  long long filesize = 0;       // upload: the bytes to receive plus one
  QXDirHandle dir;              // the folder of the file
  int fd = -1;                  // download: the file; upload: the temporary file
  char tempName[600] = "";      // upload: the temporary file's name in `dir`
  off_t size = 0;               // download: the size announced
  apr_pool_t* pool = nullptr;   // the transfer's own pool: its thread and socket
  apr_thread_t* thread = nullptr;

  UploadDownloadRequest() = default;
  UploadDownloadRequest(const UploadDownloadRequest&) = delete;
  UploadDownloadRequest& operator=(const UploadDownloadRequest&) = delete;
  ~UploadDownloadRequest() {
    if (fd >= 0) ::close(fd);
    if (tempName[0] && dir.valid()) ::unlinkat(dir.fd(), tempName, 0);
    if (pool) apr_pool_destroy(pool);
  }
};

namespace {

constexpr int kReplySize = 1024;
constexpr int kHeaderSize = 1024;
constexpr size_t kPiece = 16384;
constexpr int kMaxFields = 1024;
constexpr std::string_view kDownloadReq = "download_file_req";
constexpr std::string_view kUploadReq = "upload_file_req";
constexpr int kTypeLogs = 2;
constexpr int kTypeConfig = 3;
// TimeOut is in milliseconds: at most a day, so that its microseconds cannot overflow.
constexpr long long kMaxTimeOutMs = 24LL * 3600 * 1000;
constexpr long long kEmptyTimeOutMs = 60000;

// Formats into a 1,024-byte buffer; a cut line still ends with its newline.
int formatLine(char* out, int size, const char* format, va_list ap) {
  int n = std::vsnprintf(out, static_cast<size_t>(size), format, ap);
  if (n < 0) return 0;
  if (n >= size) {
    n = size - 1;
    out[n - 1] = '\n';
  }
  return n;
}

// "<reply word>:Id=<id>;" and the text behind it, on the control connection.
void reply(const char* word, int id, const char* format, ...) __attribute__((format(printf, 3, 4)));
void reply(const char* word, int id, const char* format, ...) {
  char text[kReplySize];
  va_list ap;
  va_start(ap, format);
  int n = formatLine(text, sizeof text, format, ap);
  va_end(ap);
  char line[kReplySize];
  int len = std::snprintf(line, sizeof line, "%s:Id=%d;%.*s", word, id, n, text);
  if (len >= kReplySize) {
    len = kReplySize - 1;
    line[len - 1] = '\n';
  }
  if (len > 0) controlConnectionSendBuffer(line, len);
}

const char* orEmpty(const char* s) { return s ? s : ""; }

// ---- The request ----

struct ParsedFields {
  const char* fileName = nullptr;
  const char* fileType = nullptr;
  const char* timeOut = nullptr;
  const char* deleteFile = nullptr;
  int id = -1;
  long long size = 0;
};

void takeField(ParsedFields& f, char* field) {
  char* eq = std::strchr(field, '=');
  if (!eq) return;
  *eq = '\0';
  std::string_view key(field);
  const char* value = eq + 1;
  if (key == "FileName") f.fileName = value;
  else if (key == "FileType") f.fileType = value;
  else if (key == "TimeOut") f.timeOut = value;
  else if (key == "DeleteFile") f.deleteFile = value;
  else if (key == "Id" && *value) f.id = std::atoi(value);
  else if (key == "Size" && *value) f.size = std::atoll(value);
}

// The folder a FileType names: the logs or the config folder of the agent home, nothing else.
int folderType(const char* value) {
  if (std::strcmp(value, "log") == 0 || std::strcmp(value, "logs") == 0) return kTypeLogs;
  if (std::strcmp(value, "config") == 0) return kTypeConfig;
  return 0;
}

QXDirHandle openFolder(int type) {
  QXDirHandle home = qxOpenDir(getQXHome());
  return qxOpenPrivateSubdir(home, type == kTypeLogs ? "logs" : "config", false);
}

// The checks of a request, in order; the first failure is replied and ends it.
bool checkFields(const ParsedFields& f, const char* word) {
  const int id = f.id;
  if (!f.fileType) {
    reply(word, id, "Result=Error;Output=Mandatory field FileType is missing in request\n");
  } else if (!f.fileName || !*f.fileName) {
    reply(word, id, "Result=Error;Output=Mandatory field FileName is missing in request\n");
  } else if (!*f.fileType) {
    reply(word, id, "Result=Error;Output=Mandatory field FilePath is missing in request\n");
  } else if (id < 0) {
    reply(word, id, "Result=Error;Output=Invalid request id\n");
  } else if (!folderType(f.fileType)) {
    reply(word, id, "Result=Error;Output=Invalid file type\n");
  } else if (!qxIsPlainFileName(f.fileName) || std::strlen(f.fileName) >= sizeof UploadDownloadRequest{}.fileName) {
    reply(word, id, "Result=Error;Output=Invalid file name\n");
  } else {
    return true;
  }
  return false;
}

// The bulk socket's time-out of a TimeOut value; an empty value is a minute, a value not above 0
// leaves the default limit.
long long timeOutUsOf(const char* value) {
  const long long ms = *value ? std::strtoll(value, nullptr, 10) : kEmptyTimeOutMs;
  return ms > 0 ? std::min(ms, kMaxTimeOutMs) * 1000 : -1;
}

bool openDownload(UploadDownloadRequest& r) {
  // The config folder holds the settings with the project key: like uploads, only to a collector whose
  // certificate was verified.
  if (r.fileType == kTypeConfig && !qxControlConnectionVerified()) {
    QX_CTRL_LOG(0, "Error",
                "Download of config file '%s' refused: the control connection is not a verified secure websocket",
                r.fileName);
    reply(r.replyWord, r.requestId,
          "Result=Error;Output=Download file does not exsist or does not have enough permission;\n");
    return false;
  }
  r.dir = openFolder(r.fileType);
  struct stat st{};
  if (r.dir.valid()) r.fd = ::openat(r.dir.fd(), r.fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (r.fd < 0 || ::fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reply(r.replyWord, r.requestId,
          "Result=Error;Output=Download file does not exsist or does not have enough permission;\n");
    return false;
  }
  ::fcntl(r.fd, F_SETFL, ::fcntl(r.fd, F_GETFL) & ~O_NONBLOCK);
  r.size = st.st_size;
  if (r.deleteFile && r.fileType != kTypeLogs) {
    QX_CTRL_LOG(0, "Info", "DeleteFile ignored for '%s': only files of the logs folder are removed", r.fileName);
    r.deleteFile = false;
  }
  return true;
}

// The bytes arrive in a temporary file, renamed over the target once all of them are in.
bool openUpload(UploadDownloadRequest& r) {
  if (!qxControlConnectionVerified()) {
    reply(r.replyWord, r.requestId,
          "Result=Error;Output=Uploads are accepted only over a verified secure connection\n");
    return false;
  }
  if (r.filesize < 1 || r.filesize - 1 > QX_MAX_UPLOAD_SIZE) {
    reply(r.replyWord, r.requestId, "Result=Error;Output=Invalid file size \n");
    return false;
  }
  static std::atomic<unsigned> serial{0};
  r.dir = openFolder(r.fileType);
  std::snprintf(r.tempName, sizeof r.tempName, ".%s.%d.%u.upload", r.fileName, static_cast<int>(::getpid()),
                serial.fetch_add(1));
  if (r.dir.valid())
    r.fd = ::openat(r.dir.fd(), r.tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (r.fd < 0) {
    r.tempName[0] = '\0';
    reply(r.replyWord, r.requestId, "Result=Error;Output=Unable to create the file \n");
    return false;
  }
  return true;
}

UploadDownloadRequest* parseUploadDownloadClientMsg(char* clientMsg, const char* word) {
  char* colon = std::strchr(clientMsg, ':');
  if (!colon) {
    QX_CTRL_LOG(0, "Error", "Invalid message received. msg = '%s'", clientMsg);
    return nullptr;
  }
  *colon = '\0';
  std::string_view command(clientMsg);
  std::vector<char*> fields(kMaxFields);
  int n = qxlb_get_tokens_with_multi_delimiter(colon + 1, fields.data(), ";", kMaxFields);
  ParsedFields f;
  for (int i = 0; i < n; ++i) takeField(f, fields[i]);
  if (command != kDownloadReq && command != kUploadReq) {
    reply(word, f.id, "Result=Error;Output=Invalid message received\n");
    return nullptr;
  }
  if (!checkFields(f, word)) return nullptr;
  auto* r = new UploadDownloadRequest;
  r->app = qxCurrentInstance();
  r->operationType = command == kDownloadReq ? 1 : 2;
  r->replyWord = word;
  std::snprintf(r->fileName, sizeof r->fileName, "%s", f.fileName);
  r->fileType = folderType(f.fileType);
  if (f.timeOut) r->timeOutUs = timeOutUsOf(f.timeOut);
  r->deleteFile = f.deleteFile && std::strcmp(f.deleteFile, "1") == 0;
  r->requestId = f.id;
  r->filesize = f.size;
  if (r->operationType == 1 ? openDownload(*r) : openUpload(*r)) return r;
  delete r;
  return nullptr;
}

// ---- The transfer thread ----

// The bulk connection of one transfer.
struct BulkConnection {
  apr_socket_t* skt = nullptr;
  lws_handler_t handler{};
  bool websocket = false;
};

bool sendBulk(BulkConnection& c, const char* data, int len, int* failure) {
  if (c.websocket) {
    *failure = send_bulk_data_via_lws_socket(c.handler.context, c.handler.wsi, data, len) == 0 ? 0 : -2;
  } else {
    char error_buf[1024] = "";
    int r = qxlb_send_n_bytes(c.skt, data, len, error_buf, sizeof error_buf);
    *failure = r == len ? 0 : (r == -3 ? -3 : -2);
  }
  return *failure == 0;
}

void sendHeader(UploadDownloadRequest& r, BulkConnection& c, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void sendHeader(UploadDownloadRequest&, BulkConnection& c, const char* format, ...) {
  char header[kHeaderSize];
  va_list ap;
  va_start(ap, format);
  int n = formatLine(header, sizeof header, format, ap);
  va_end(ap);
  int failure = 0;
  sendBulk(c, header, n, &failure);
}

// Exactly the announced size goes out: a file that grew is cut there, one that shrank is an interruption.
void downloadFile(UploadDownloadRequest& r, BulkConnection& c) {
  sendHeader(r, c, "%s:Id=%d;FileName=%s;Tier=%s;Server=%s;Instance=%s;Size=%ld;\n", "download_file_data_req",
             r.requestId, r.fileName, orEmpty(getTierName()), orEmpty(getAppServerName()), orEmpty(getAppName()),
             static_cast<long>(r.size));
  int failure = 0;
  static constexpr char kDownloaded[] = "File Downloaded\n";
  sendBulk(c, kDownloaded, sizeof kDownloaded - 1, &failure);
  std::vector<char> piece(kPiece);
  off_t sent = 0;
  while (sent < r.size) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kPiece), r.size - sent));
    ssize_t got = ::read(r.fd, piece.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      reply(r.replyWord, r.requestId, "Result=Error;Output=Downloading Interrupted!\n");
      return;
    }
    if (!sendBulk(c, piece.data(), static_cast<int>(got), &failure)) {
      if (failure == -3)
        reply(r.replyWord, r.requestId, "Result=Error;Output=Downloading Interrupted!\n");
      else
        QX_CTRL_LOG(0, "Error", "bulkDataSocket connection closed. Error : %s", std::strerror(errno));
      return;
    }
    sent += got;
  }
  if (r.deleteFile && ::unlinkat(r.dir.fd(), r.fileName, 0) != 0)
    QX_CTRL_LOG(0, "Error", "Unable to delete file ''%s. Error : %s", r.fileName, std::strerror(errno));
}

// One piece of the upload: the bytes that arrived, 0 or less when the connection ended or timed out.
int receivePiece(UploadDownloadRequest& r, BulkConnection& c, char* buf, int want, bool* timedOut) {
  if (c.websocket) {
    int got = 0;
    int failed = qxReadBulkFromLws(c.handler.context, buf, want, r.timeOutUs, &got);
    *timedOut = !failed && got < want;
    return got;
  }
  char error_buf[1024] = "";
  int got = qxlb_read_n_bytes(c.skt, buf, want + 1, error_buf, sizeof error_buf);
  *timedOut = got == -3;
  return got;
}

bool writeAll(int fd, const char* data, size_t len) {
  for (size_t done = 0; done < len;) {
    ssize_t w = ::write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Exactly the bytes received go to the temporary file; the target is replaced only when all arrived.
void uploadFile(UploadDownloadRequest& r, BulkConnection& c) {
  sendHeader(r, c, "%s:Id=%d;FileName=%s;Tier=%s;Server=%s;Instance=%s;\n", "upload_file_data_req", r.requestId,
             r.fileName, orEmpty(getTierName()), orEmpty(getAppServerName()), orEmpty(getAppName()));
  std::vector<char> piece(kPiece + 1);
  long long left = r.filesize - 1;
  while (left > 0) {
    int want = static_cast<int>(std::min<long long>(static_cast<long long>(kPiece), left));
    bool timedOut = false;
    int got = receivePiece(r, c, piece.data(), want, &timedOut);
    if (got > 0 && !writeAll(r.fd, piece.data(), static_cast<size_t>(got))) {
      QX_CTRL_LOG(0, "Error", "Error in writing uploaded file '%s'. Error : %s", r.fileName, std::strerror(errno));
      reply(r.replyWord, r.requestId, "Result=Error;Output=Uploading Interrupted!\n");
      return;
    }
    if (got < want) {
      if (timedOut)
        reply(r.replyWord, r.requestId, "Result=Error;Output=Uploading Interrupted!\n");
      else
        QX_CTRL_LOG(0, "Error", "bulkDataSocket connection closed while reading data. Error : %s", std::strerror(errno));
      return;
    }
    left -= got;
  }
  int fd = std::exchange(r.fd, -1);
  if (::close(fd) != 0 || ::renameat(r.dir.fd(), r.tempName, r.dir.fd(), r.fileName) != 0) {
    QX_CTRL_LOG(0, "Error", "Error in placing uploaded file '%s'. Error : %s", r.fileName, std::strerror(errno));
    reply(r.replyWord, r.requestId, "Result=Error;Output=Uploading Interrupted!\n");
    return;
  }
  r.tempName[0] = '\0';
}

bool openBulk(UploadDownloadRequest& r, BulkConnection& c) {
  c.websocket = r.app->lws_active == 1;
  if (create_a_temp_connection(&c.skt, &c.handler, r.pool) != 0) return false;
  if (c.skt)
    apr_socket_timeout_set(c.skt, r.timeOutUs > 0 ? r.timeOutUs
                                                  : apr_time_from_msec(std::max(1, qxBulkDefaultTimeOutMs.load())));
  return true;
}

void waitBeforeClose() {
  const apr_time_t until = apr_time_now() + apr_time_from_msec(qxBulkCloseWaitMs.load());
  while (apr_time_now() < until && !closeCtrlThread.load()) apr_sleep(apr_time_from_msec(20));
}

void* APR_THREAD_FUNC executeRequest(apr_thread_t*, void* arg) {
  auto* r = static_cast<UploadDownloadRequest*>(arg);
  QXProxyInstance_t* app = r->app;
  tlqxApplication = app;
  BulkConnection c;
  if (!openBulk(*r, c)) {
    reply(r->replyWord, r->requestId, "Result=Error;Output=Error occured while making connection\n");
    QX_CTRL_LOG(0, "Error", "Bulk data connection for '%s' could not be made", r->fileName);
    if (c.handler.context) clean_bulk_data_conn(&c.handler);
  } else {
    r->operationType == 1 ? downloadFile(*r, c) : uploadFile(*r, c);
    QX_CTRL_LOG(0, "Info", "Bulk data connection task completed. Going to close connection after 5 secs.");
    waitBeforeClose();
    close_temp_connection(c.skt, &c.handler);
  }
  // The pool goes last: it holds this thread's handle.
  app->uploadDownloadRequest.store(nullptr);
  delete r;
  return nullptr;
}

}  // namespace

bool qxFileTransferPending() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app && app->uploadDownloadRequest.load() != nullptr;
}

void handleUploadDownload(char* clientMsg) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !clientMsg) return;
  if (app->uploadDownloadRequest.load()) {
    QX_CTRL_LOG(0, "Info", "A transfer is under way: '%s' is dropped", clientMsg);
    return;
  }
  const char* word = std::strncmp(clientMsg, kDownloadReq.data(), kDownloadReq.size()) == 0 ? "download_file_rep"
                                                                                            : "upload_file_rep";
  UploadDownloadRequest* r = parseUploadDownloadClientMsg(clientMsg, word);
  if (!r) return;
  char error_buf[256] = "";
  if (apr_pool_create(&r->pool, nullptr) != APR_SUCCESS) r->pool = nullptr;
  app->uploadDownloadRequest.store(r);
  reply(word, r->requestId, "Result=Success;\n");
  if (!r->pool || qxTransferThreadStartFails.load() ||
      qxlb_thread_create(&r->thread, executeRequest, r, error_buf, sizeof error_buf, r->pool) != 0) {
    QX_CTRL_LOG(0, "Error", "Error in creating file upload/download thread... '%s'", error_buf);
    reply(word, r->requestId, "Result=Error;Output=Error occured while making connection\n");
    app->uploadDownloadRequest.store(nullptr);
    delete r;
  }
}
