#include "flowpath/QXFlowpathGenerator.h"

#include <cstdlib>
#include <cstring>

#include "qx_agent.h"
#include "qxlb_mt_log.h"

int tokenize_flowpathmasks(char* read_buf, char** fields, const char* token, int max_flds) {
  if (!read_buf || !fields || !token || !*token) return 0;
  const size_t tokenLen = std::strlen(token);
  int count = 0;
  char* current = read_buf;
  while (char* sep = std::strstr(current, token)) {
    if (++count > max_flds) {
      QX_FP_LOG(1, "Info", "Total fields are more than max fields (%d), remaining fields are ignored\n", max_flds);
      count = max_flds;
      break;
    }
    *sep = '\0';
    fields[count - 1] = current;
    current = sep + tokenLen;
  }
  fields[count] = current;
  return count;
}

// Masks are bit patterns: read them unsigned so that all 64 bits can be given.
static long long readHexMask(const char* field) { return static_cast<long long>(std::strtoull(field, nullptr, 16)); }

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
  s.timeStampMask = readHexMask(fields[1]);
  s.seqNoDigits = std::strtoll(fields[2], nullptr, 10);
  s.seqNumMask = readHexMask(fields[3]);
  QX_FP_LOG(0, "Info", "Flowpath masks set: timeStampMask 0x%llx, seqNoDigits %lld, seqNumMask 0x%llx",
            static_cast<unsigned long long>(s.timeStampMask), s.seqNoDigits,
            static_cast<unsigned long long>(s.seqNumMask));
}
