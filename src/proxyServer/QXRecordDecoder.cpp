#include "proxyServer/QXRecordDecoder.h"

#include <cstdint>
#include <cstring>

#include "QXInstance.h"
#include "qxlb_encode.h"
#include "qxlb_mt_log.h"

namespace {

int32_t readInt32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<int32_t>(v);
}

constexpr std::string_view kDataOver = "10,\n";

struct FrameHeader {
  int32_t headerLen, totalLen, type;
  // No frame is longer than the encoder builds: a larger length is a corrupt header, not a wait.
  bool valid() const { return headerLen == 12 && totalLen >= 10 && static_cast<size_t>(totalLen) <= QX_FRAME_MAX_SIZE; }
};

// The header behind the marker at `p` (at least QX_FRAME_HEADER_SIZE bytes).
FrameHeader headerAt(const char* p) { return {readInt32(p + 1), readInt32(p + 5), readInt32(p + 9)}; }

// A whole frame of `len` bytes at `p` is closed by its newline.
bool closed(const char* p, size_t len) { return len >= QX_FRAME_HEADER_SIZE + 1 && p[len - 1] == '\n'; }

}  // namespace

size_t qxDecodeFrames(std::string_view bytes, int appIndex, int processIndex, int udp, const char* key,
                      QXFrameReplay replay, QXDecodeCounts* counts) {
  QXDecodeCounts local;
  QXDecodeCounts& c = counts ? *counts : local;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t remaining = bytes.size() - at;
    const char* p = bytes.data() + at;
    if (*p == '\n') {
      QX_CTRL_LOG(1, "Info", "Newline ");
      ++c.newlines;
      at += 1;
      continue;
    }
    if (bytes.substr(at, kDataOver.size()) == kDataOver) {
      QX_CTRL_LOG(1, "Info", "10 Record received for processIndex %d", processIndex);
      at += kDataOver.size();
      continue;
    }
    if (*p != '^') {
      QX_CTRL_LOG(1, "Info", "Invalid character %c, bytes left = %zu, procIndex = '%d'", *p, remaining - 1,
                  processIndex);
      at += 1;
      continue;
    }
    if (remaining < QX_FRAME_HEADER_SIZE) {
      QX_CTRL_LOG(1, "Info", "<2.>bytes ignored = %zu, procIndex = '%d'", remaining, processIndex);
      c.partial = 1;
      return at;
    }
    const FrameHeader h = headerAt(p);
    const int32_t type = h.type;
    QX_CTRL_LOG(1, "Info", "read bytes = %zu, header len = %d, total len = %d, msg type = '%d', procIndex = '%d'",
                bytes.size(), h.headerLen, h.totalLen, type, processIndex);
    if (!h.valid()) {
      QX_CTRL_LOG(1, "Info", "procIndex = '%d', Corrupt data received, ignoring byte", processIndex);
      at += 2;
      continue;
    }
    const size_t frameLen = static_cast<size_t>(h.totalLen);
    if (remaining < frameLen) {
      QX_CTRL_LOG(1, "Info", "<1.>records processed = '%d', bytes ignored = %zu, procIndex = '%d'", c.records,
                  remaining, processIndex);
      c.partial = 1;
      return at;
    }
    bool corrupt = !closed(p, frameLen);
    if (corrupt) {
      QX_CTRL_LOG(1, "Info", "procIndex = '%d', Corrupt data received, ignoring byte", processIndex);
    } else if (replay(p + QX_FRAME_HEADER_SIZE, static_cast<long long>(frameLen - QX_FRAME_HEADER_SIZE), type, appIndex,
                      processIndex, udp, key) == -1) {
      QX_LOG("CONTROL_THREAD", "Info", "procIndex = '%d', Corrupt data received, ignoring byte", processIndex);
      corrupt = true;
    }
    if (corrupt) {
      at += std::min<size_t>(QX_FRAME_HEADER_SIZE + 1, remaining);
      continue;
    }
    ++c.records;
    at += frameLen;
    QX_CTRL_LOG(1, "Info", "Record processed = '%d', len processed = %zu, bytes left = %zu, procIndex = '%d'",
                c.records, frameLen, bytes.size() - at, processIndex);
  }
  return at;
}

QXFrameRun qxFrameRunAt(std::string_view bytes) {
  QXFrameRun run;
  while (run.length < bytes.size() && bytes[run.length] == '^') {
    const char* p = bytes.data() + run.length;
    const size_t remaining = bytes.size() - run.length;
    if (remaining < QX_FRAME_HEADER_SIZE) {
      run.unfinished = true;
      break;
    }
    const FrameHeader h = headerAt(p);
    if (!h.valid()) {
      run.corrupt = true;
      break;
    }
    const size_t frameLen = static_cast<size_t>(h.totalLen);
    if (remaining < frameLen) {
      run.unfinished = true;
      break;
    }
    if (!closed(p, frameLen)) {
      run.corrupt = true;
      break;
    }
    run.length += frameLen;
  }
  return run;
}

int decodeMessage(QXFrameStream& stream, const char* buff, int readBytes, int appIndex, int processIndex, int udp,
                  const char* key, QXFrameReplay replay) {
  if (!buff || readBytes <= 0 || !replay) return 0;
  QXDecodeCounts counts;
  std::string_view in(buff, static_cast<size_t>(readBytes));
  if (stream.carry.empty()) {
    size_t used = qxDecodeFrames(in, appIndex, processIndex, udp, key, replay, &counts);
    stream.carry.assign(in.substr(used));
  } else {
    stream.carry.append(in);
    size_t used = qxDecodeFrames(stream.carry, appIndex, processIndex, udp, key, replay, &counts);
    stream.carry.erase(0, used);
  }
  QX_CTRL_LOG(2, "Info", "records processed = %d, new line count = %d, partial count = %d", counts.records,
              counts.newlines, counts.partial);
  return 0;
}
