// Cuts the binary frames out of the bytes an agent process sends to the
// proxy and hands each body to the transaction replay. Heart-beat newlines
// and "10,\n" share the stream and are skipped; bytes that start no frame are
// dropped one by one until the next marker.
#pragma once

#include <string>
#include <string_view>

// The replay of one frame body (`len` counts the body and its closing newline) from process
// `processIndex` of instance `appIndex`: -1 when the body is no record; anything else counts as one record.
using QXFrameReplay = int (*)(const char* body, long long len, int type, int appIndex, int processIndex, int udp,
                              const char* key);

// What one scan found, for its closing log line.
struct QXDecodeCounts {
  int records = 0;
  int newlines = 0;
  int partial = 0;  // 1 when the bytes end inside a frame
};

// Scans `bytes` and replays every complete frame through `replay`. Returns how
// many bytes were consumed: the rest (from a marker on) is an unfinished frame.
size_t qxDecodeFrames(std::string_view bytes, int appIndex, int processIndex, int udp, const char* key,
                      QXFrameReplay replay, QXDecodeCounts* counts);

// The frames a line connection carries behind a line: the run of complete
// frames at the front of `bytes`, which start at a line boundary.
struct QXFrameRun {
  size_t length = 0;        // bytes of the complete frames, one after the other
  bool unfinished = false;  // a frame behind them is still arriving: its bytes wait for the next read
  bool corrupt = false;     // a marker behind them starts no frame
};
QXFrameRun qxFrameRunAt(std::string_view bytes);

// The decoder of one connection: the unfinished frame at the end of a read
// waits in `carry` for the bytes of the next read.
struct QXFrameStream {
  std::string carry;
};

// Decodes the bytes of one read of an agent's connection (the current
// instance of the thread is the agent's); always 0.
int decodeMessage(QXFrameStream& stream, const char* buff, int readBytes, int appIndex, int processIndex, int udp,
                  const char* key, QXFrameReplay replay);
