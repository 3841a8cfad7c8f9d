#include "QXDataStream.h"

#include <apr_portable.h>
#include <apr_time.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "QXChunkPool.h"
#include "QXDataDispatcher.h"
#include "QXInstance.h"
#include "qxlb_hashMapMethod.h"
#include "qxlb_mt_log.h"

namespace {

// How long a connection that ends waits for its peer to acknowledge what was written.
constexpr int QX_ACK_WAIT_MS = 5000;
constexpr int QX_ACK_POLL_MS = 5;

QXRecordBoundary boundaryOf(QXProxyInstance_t* app) {
  return QXRecordBoundary{app->dataPrevChunkEndedRecord, app->dataSkipRecordTail};
}

int descriptorOf(apr_socket_t* skt) {
  apr_os_sock_t fd = -1;
  if (!skt || apr_os_sock_get(&fd, skt) != APR_SUCCESS) return -1;
  return fd;
}

// The bytes written on the connection that its peer has not acknowledged; -1 when the kernel
// cannot tell (then nothing counts as acknowledged).
long long unacknowledged(apr_socket_t* skt) {
  const int fd = descriptorOf(skt);
  int queued = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
  return queued;
}

// The pool bytes of this connection that its peer acknowledged. What went out ahead of the pool
// (the request line, the opening records) went first, so it is acknowledged before any of these.
uint64_t acknowledged(QXProxyInstance_t* app, apr_socket_t* skt) {
  const long long queued = unacknowledged(skt);
  if (queued < 0) return 0;
  const uint64_t q = static_cast<uint64_t>(queued);
  return app->dataStreamSent > q ? app->dataStreamSent - q : 0;
}

nioSettings_t* readHead(QXProxyInstance_t* app) {
  QXMutexGuard move(app->bufferMoveLock);
  return app->QXCollectorBB;
}

// An empty chunk again, on the write list.
void recycle(QXProxyInstance_t* app, nioSettings_t* chunk) {
  chunk->use_len = chunk->send_len = 0;
  chunk->connSerial = 0;
  chunk->next = nullptr;
  qxChunkToWriteList(app, qxDataPoolRefs(), chunk);
}

// Held chunks whose last byte is at or before `acked` are done.
void releaseUpTo(QXProxyInstance_t* app, uint64_t acked) {
  while (app->dataSentHead && app->dataSentHead->streamEnd <= acked) {
    nioSettings_t* chunk = app->dataSentHead;
    app->dataSentHead = chunk->next;
    if (!app->dataSentHead) app->dataSentLast = nullptr;
    --app->dataSentCount;
    recycle(app, chunk);
  }
}

// Where the stream of this connection stood when the chunk's first byte sent on it went out.
uint64_t streamStartOf(const QXProxyInstance_t* app, const nioSettings_t* chunk, bool held) {
  const uint64_t end = held ? chunk->streamEnd : app->dataStreamSent;
  const int last = held ? chunk->use_len.load() : chunk->send_len;
  const uint64_t bytes = static_cast<uint64_t>(last - chunk->connStart);
  return end > bytes ? end - bytes : 0;
}

// The first byte of `chunk` that the collector may lack is at `off`: the chunk is sent again from
// the start of the record that holds it. Returns 1 when that record began in a chunk already
// given back (its head reached the collector, its rest can only be skipped).
int resumeChunk(QXProxyInstance_t* app, nioSettings_t* chunk, int off) {
  for (int i = off; i > chunk->connStart; --i) {
    if (chunk->buff[i - 1] == '\n') {
      chunk->send_len = i;
      return 0;
    }
  }
  chunk->send_len = chunk->connStart;
  if (chunk->connStart > 0 || chunk->connFromRecord) return 0;
  app->dataSkipRecordTail = true;
  return 1;
}

// True once the connection was reset (or failed): its peer acknowledges nothing more.
bool connectionGone(apr_socket_t* skt) {
  const int fd = descriptorOf(skt);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

// Waits until the peer has acknowledged every byte, is gone, or the wait is over. A peer that only
// closed its side may still be reading what reached it.
void awaitAcknowledgement(apr_socket_t* skt) {
  const apr_time_t until = apr_time_now() + apr_time_from_msec(QX_ACK_WAIT_MS);
  while (unacknowledged(skt) > 0 && !connectionGone(skt) && apr_time_now() < until)
    apr_sleep(apr_time_from_msec(QX_ACK_POLL_MS));
}

// The connection is reset when it is closed: bytes still queued never reach the peer.
void resetOnClose(apr_socket_t* skt) {
  const int fd = descriptorOf(skt);
  if (fd < 0) return;
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

void qxDataStreamBegin(QXProxyInstance_t* app) {
  ++app->dataConnSerial;
  if (app->dataConnSerial == 0) ++app->dataConnSerial;  // 0 marks a chunk no connection began
  app->dataStreamSent = 0;
}

void qxDataStreamChunkBegins(QXProxyInstance_t* app, nioSettings_t* chunk) {
  if (chunk->connSerial == app->dataConnSerial) return;
  chunk->connSerial = app->dataConnSerial;
  chunk->connStart = chunk->send_len;
  chunk->connFromRecord = chunk->send_len > 0 || app->dataPrevChunkEndedRecord;
}

void qxDataStreamChunkSent(QXProxyInstance_t* app, nioSettings_t* chunk, apr_socket_t* skt) {
  qxNoteChunkSent(boundaryOf(app), chunk);
  if (!skt) {
    chunk->use_len = chunk->send_len = 0;
    chunk->connSerial = 0;
    qxSentChunkToWriteList(app, qxDataPoolRefs());
    return;
  }
  // The chunk is the head of the read list: only the data thread takes chunks off it.
  if (!qxChunkOffReadList(app, qxDataPoolRefs())) return;
  chunk->streamEnd = app->dataStreamSent;
  chunk->next = nullptr;
  if (app->dataSentLast)
    app->dataSentLast->next = chunk;
  else
    app->dataSentHead = chunk;
  app->dataSentLast = chunk;
  ++app->dataSentCount;
}

void qxDataStreamRelease(QXProxyInstance_t* app, apr_socket_t* skt) {
  if (app->dataSentHead) releaseUpTo(app, acknowledged(app, skt));
}

int qxDataStreamEnd(QXProxyInstance_t* app, apr_socket_t* skt) {
  awaitAcknowledgement(skt);
  if (unacknowledged(skt) != 0) resetOnClose(skt);
  const uint64_t acked = acknowledged(app, skt);
  releaseUpTo(app, acked);
  nioSettings_t* head = readHead(app);
  const bool headStarted = head && head->connSerial == app->dataConnSerial;
  nioSettings_t* first = app->dataSentHead;
  if (!first && !headStarted) {
    // Nothing of this connection is unacknowledged: the next connection goes on where it stopped,
    // unless the last chunk given back left a record unfinished.
    return qxResumeAtRecordBoundary(boundaryOf(app), head);
  }
  nioSettings_t* from = first ? first : head;
  const uint64_t start = streamStartOf(app, from, first != nullptr);
  const uint64_t into = acked > start ? acked - start : 0;
  const int lost = resumeChunk(app, from, from->connStart + static_cast<int>(into));
  from->connSerial = 0;
  for (nioSettings_t* later = first ? first->next : nullptr; later; later = later->next) {
    later->send_len = later->connStart;
    later->connSerial = 0;
  }
  if (first) {
    if (headStarted) {
      head->send_len = head->connStart;
      head->connSerial = 0;
    }
    qxChunksToReadListHead(app, qxDataPoolRefs(), first, app->dataSentLast, app->dataSentCount);
  }
  app->dataSentHead = app->dataSentLast = nullptr;
  app->dataSentCount = 0;
  // The next byte sent starts a record (or ends the one whose rest is skipped).
  app->dataPrevChunkEndedRecord = true;
  return lost;
}

int qxDropRecordsOfRunsBefore(QXProxyInstance_t* app, uint32_t run) {
  if (!app->bufferMoveLock) return 0;
  int dropped = 0;
  bool any = false;
  for (;;) {
    nioSettings_t* chunk = readHead(app);
    if (!chunk || static_cast<int32_t>(chunk->run - run) >= 0) break;
    any = true;
    qxSkipLostRecordTail(boundaryOf(app), chunk);
    bool afterNewline = chunk->send_len > 0 || app->dataPrevChunkEndedRecord;
    dropped += qxRecordsEndingIn(chunk, chunk->send_len, chunk->use_len, afterNewline);
    app->dataPrevChunkEndedRecord = afterNewline;
    chunk->use_len = chunk->send_len = 0;
    chunk->connSerial = 0;
    qxSentChunkToWriteList(app, qxDataPoolRefs());
  }
  if (!any) return 0;
  // A run's last record ends in its last chunk: the next run's bytes start a record.
  app->dataPrevChunkEndedRecord = true;
  app->dataSkipRecordTail = false;
  if (dropped > 0) {
    app->QXSys.discardCount.fetch_add(dropped, std::memory_order_relaxed);
    QX_CTRL_LOG(0, "Warning", "%d records of an ended run that did not reach the collector are dropped", dropped);
  }
  return dropped;
}

// The oldest run after `after` and before the pool's current run that has records in the read list;
// false when there is none.
bool oldestEndedRunAfter(QXProxyInstance_t* app, uint32_t after, uint32_t* run) {
  if (!app->bufferMoveLock) return false;
  const uint32_t current = app->dataPoolRun.load();
  QXMutexGuard move(app->bufferMoveLock);
  for (const nioSettings_t* c = app->QXCollectorBB; c; c = c->next) {
    if (static_cast<int32_t>(c->run - after) <= 0) continue;
    if (static_cast<int32_t>(c->run - current) >= 0) return false;
    *run = c->run;
    return true;
  }
  return false;
}

bool qxEndedRunWaits(QXProxyInstance_t* app) {
  uint32_t run = 0;
  return oldestEndedRunAfter(app, app->dataConnRun, &run);
}

uint32_t qxRunToServe(QXProxyInstance_t* app, bool runGoesOn) {
  uint32_t run = app->dataPoolRun.load();
  if (!runGoesOn) oldestEndedRunAfter(app, app->dataConnRun, &run);
  return run;
}

bool qxDataPeerHasClosed(apr_socket_t* skt) {
  const int fd = descriptorOf(skt);
  if (fd < 0) return false;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}
