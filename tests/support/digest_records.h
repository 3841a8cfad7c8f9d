// Reading percentile records (96 and 121) out of auto-sensor bytes: each is a
// header line that ends in the payload length L, L payload bytes and "\n".
#pragma once

#include <string>
#include <vector>

namespace qxtest {

struct DigestRecord {
  int id = 0;           // 96 or 121
  std::string header;   // the header line without its "\n"
  std::string name;     // the BT name (the text after the vector prefix)
  std::string payload;  // exactly L bytes
  bool closed = false;  // the byte after the payload is "\n"
};

// Every record 96 and 121 of the bytes, in order; other lines are skipped.
std::vector<DigestRecord> digestRecords(const std::string& bytes);
// The bytes waiting in the current instance's auto-sensor pool.
std::string pendingASPoolBytes();

// Runs a monitor report on a buffer left as full as a report may leave it (QX_REPORT_HAND_ON_LIMIT
// bytes of filler lines pending). Returns what stays pending; `handed` gets what went to the pool.
std::string reportAfterFullBuffer(char (*report)(char*, int*), std::string* handed);

// Count and quantile of a record's payload (t-digest or packed compact digest).
double digestCount(const DigestRecord& r);
double digestQuantile(const DigestRecord& r, double q);

}  // namespace qxtest
