#include "flowpath/QXFlowpathId.h"

#include <apr_general.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

long long generate_flowpath_instance() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  QXSys_t& s = app->QXSys;
  long long t = my_gettimeofday() - app->server.trvEpochDiffTime;
  uint32_t seq = s.rSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t id = static_cast<uint64_t>(s.flowPathInstanceInitialID) +
                (static_cast<uint64_t>(s.timeStampMask & t) << (s.seqNoDigits & 63)) +
                (static_cast<uint64_t>(s.seqNumMask) & seq);
  return static_cast<long long>(id);
}

int tokenize_flowpathmasks(char* read_buf, char** fields, const char* token, int max_flds) {
  if (!read_buf || !fields || !token || !*token) return 0;
  size_t tokenLen = std::strlen(token);
  int count = 0;
  char* cur = read_buf;
  for (;;) {
    char* sep = std::strstr(cur, token);
    if (!sep) {
      fields[count] = cur;
      return count;
    }
    if (++count > max_flds) {
      QX_FP_LOG(1, "Info", "Total fields are more than max fields (%d), remaining fields are ignored\n", max_flds);
      count = max_flds;
      fields[count] = cur;
      return count;
    }
    *sep = 0;
    fields[count - 1] = cur;
    cur = sep + tokenLen;
  }
}

void parse_flowpath_mask(char* qxflowpathMask) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !qxflowpathMask) return;
  constexpr int kMaxSeparators = 6;
  char* fields[kMaxSeparators + 1] = {};
  if (tokenize_flowpathmasks(qxflowpathMask, fields, "%20", kMaxSeparators) < 3) {
    QX_FP_LOG(3, "Error", "total fields of qxflowpathmask are less than 3");
    return;
  }
  QXSys_t& s = app->QXSys;
  s.timeStampMask = static_cast<long long>(std::strtoull(fields[1], nullptr, 16));
  s.seqNoDigits = std::strtoll(fields[2], nullptr, 10);
  s.seqNumMask = static_cast<long long>(std::strtoull(fields[3], nullptr, 16));
}

int randomNum() {
  unsigned char byte = 0;
  apr_generate_random_bytes(&byte, 1);
  return byte;
}
