#include "QXDigest.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "NIODataDispatcher.h"
#include "QXCDigest.h"
#include "QXReportBuffer.h"
#include "QXTDigest.h"
#include "QXKeywordValues.h"
#include "QXInstance.h"
#include "QXMethodManager.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"
#include "qxcore.h"
#include "QXCallMonitor.h"

namespace {

// One kind of percentile digests: its settings and its set writers per mode.
struct DigestKind {
  QXDigestSettings_t QXProxyInstance_t::*settings;
  const char* name;      // in log lines
  const char* caseName;  // "BT" or "IP"
  void (*tdigestSet)(char* buff, int* len);
  void (*cdigestSet)(char* buff, int* len);
};

const DigestKind kBTDigests{&QXProxyInstance_t::TDigestPercentileBT, "TDigestPercentileBT", "BT",
                            generateAndDumpTDigestDataForBT, generateAndDumpCDigestDataForBT};
const DigestKind kIPDigests{&QXProxyInstance_t::TDigestPercentileIP, "TDigestPercentileIP", "IP",
                            generateAndDumpTDigestDataForIP, generateAndDumpCDigestDataForIP};

constexpr int kMaxFields = 7;

void setDefaults(QXDigestSettings_t& d, long long groupId) {
  d.is_enabled = 0;
  d.aggregate_time = 300000;
  d.nextLogTime = 0;
  d.serialization = 2;
  d.delta = 0.01;
  d.k = 100;
  d.group_id = groupId;
  d.graph_id = 1;
}

long long recordNow(const QXProxyInstance_t* app) { return my_gettimeofday() - app->server.trvEpochDiffTime; }

// A decimal number read leniently: leading blanks skipped, reading stops at the first
// character that does not fit, no number gives 0. Never the locale's decimal point.
double keywordDouble(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  double v = 0.0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

// Minutes, or hours when the field has an 'h' anywhere; 0 when the period is refused.
long long periodMs(const char* field) {
  const long long factor = std::strchr(field, 'h') ? 3600000LL : 60000LL;
  const long long n = qxKeywordLong(field);
  if (n <= 0 || n > LLONG_MAX / factor) return 0;
  return n * factor;
}

void logStored(const DigestKind& kind, const char* member, long long value) {
  QX_CTRL_LOG(3, "Info", "Value set for %s.%s, value:%lld", kind.name, member, value);
}

void logStored(const DigestKind& kind, const char* member, double value) {
  QX_CTRL_LOG(3, "Info", "Value set for %s.%s, value:%f", kind.name, member, value);
}

// Fields 4 and 5 together: the compression and K must give a digest of sane size.
void storeCompressionAndK(const DigestKind& kind, QXDigestSettings_t& d, char** f, int n, const char* keyword,
                          const char* value) {
  double delta = d.delta.load();
  unsigned k = d.k.load();
  if (n > 3) {
    const double c = keywordDouble(f[3]);
    if (!std::isfinite(c) || c <= 0)
      qxRefuseKeywordValue(keyword, value, "compression not above 0");
    else
      delta = 1.0 / c;
  }
  if (n > 4) {
    const long long kValue = qxKeywordLong(f[4]);
    if (kValue <= 0 || kValue > UINT_MAX)
      qxRefuseKeywordValue(keyword, value, "K not above 0");
    else
      k = static_cast<unsigned>(kValue);
  }
  if (k / delta > QX_DIGEST_MAX_COMPRESSION) {
    qxRefuseKeywordValue(keyword, value, "compression times K above 100000");
    return;
  }
  if (n > 3) {
    d.delta = delta;
    logStored(kind, "delta", delta);
  }
  if (n > 4) {
    d.k = k;
    logStored(kind, "k", static_cast<long long>(k));
  }
}

void storeFields(const DigestKind& kind, QXDigestSettings_t& d, char** f, int n, const char* keyword,
                 const char* value) {
  if (n > 1) {
    if (long long ms = periodMs(f[1])) {
      d.aggregate_time = ms;
      logStored(kind, "aggregate_time", ms);
    } else {
      qxRefuseKeywordValue(keyword, value, "aggregation time not above 0");
    }
  }
  if (n > 2) {
    d.serialization = static_cast<signed char>(qxKeywordInt(f[2]));
    logStored(kind, "serialization", static_cast<long long>(d.serialization.load()));
  }
  storeCompressionAndK(kind, d, f, n, keyword, value);
  if (n > 5) {
    d.group_id = qxKeywordLong(f[5]);
    logStored(kind, "group_id", d.group_id.load());
  }
  if (n > 6) {
    d.graph_id = qxKeywordInt(f[6]);
    logStored(kind, "graph_id", static_cast<long long>(d.graph_id.load()));
  }
}

void writePartialSet(const DigestKind& kind);

void applyDigestKeyword(const DigestKind& kind, const char* value, const char* keyword) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  char buf[1024];
  if (!qxCopyKeywordValue(keyword, value ? value : "", buf, sizeof buf)) return;
  char* f[kMaxFields + 3] = {};
  const int n = tokenize(buf, f, "%20", kMaxFields + 1);
  const auto mode = static_cast<signed char>(qxKeywordInt(f[0]));
  if (mode == 0) {
    QX_LOG("CONTROL_THREAD", "Error", "keyword value is 0. Hence returning.");
    return;
  }
  QXDigestSettings_t& d = app->*kind.settings;
  d.is_enabled = mode;
  logStored(kind, "is_enabled", static_cast<long long>(mode));
  if (mode == QX_DIGEST_MODE_CDIGEST && !enableCdigest.load()) {
    QX_CTRL_LOG(0, "Info", "Going to call cDigest_Init function in %s case", kind.caseName);
    cDigest_Init();
  }
  storeFields(kind, d, f, n < kMaxFields ? n : kMaxFields, keyword, value);
  if (n > kMaxFields) {
    QX_CTRL_LOG(1, "Error", "Method exit");
    return;
  }
  if (app->server.testRunRunning.load() == 1 && (mode == QX_DIGEST_MODE_TDIGEST || mode == QX_DIGEST_MODE_CDIGEST))
    writePartialSet(kind);
  QX_CTRL_LOG(3, "Info", "Finished setting %s, as no other value is provided", kind.name);
}

// Runs the set writer of the kind's mode into the buffer and hands on what is left.
void writeSet(const DigestKind& kind, char* buff, int* len) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const int mode = (app->*kind.settings).is_enabled.load();
  if (mode == QX_DIGEST_MODE_TDIGEST && kind.tdigestSet) kind.tdigestSet(buff, len);
  if (mode == QX_DIGEST_MODE_CDIGEST && kind.cdigestSet) kind.cdigestSet(buff, len);
  QXReportAppender{buff, len, QX_REPORT_BUFFER_SIZE}.handOn();
}

void writePartialSet(const DigestKind& kind) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::calloc(1, QX_REPORT_BUFFER_SIZE)),
                                                     &std::free);
  if (buffer) {
    int len = 0;
    writeSet(kind, buffer.get(), &len);
  }
  QXDigestSettings_t& d = app->*kind.settings;
  d.nextLogTime = recordNow(app) + d.aggregate_time.load();
}

// A full set of the kind when one is due; missed periods are skipped, not caught up.
void writeSetWhenDue(const DigestKind& kind, long long now, char* buff, int* len) {
  QXDigestSettings_t& d = qxCurrentInstance()->*kind.settings;
  const long long period = d.aggregate_time.load();
  if (d.is_enabled.load() == 0 || period <= 0 || now < d.nextLogTime.load()) return;
  writeSet(kind, buff, len);
  long long next = d.nextLogTime.load();
  if (next <= now) next += ((now - next) / period + 1) * period;
  d.nextLogTime = next;
}

// The fields of a settings record in the order of the tdigest_main lines.
#define QX_DIGEST_SETTINGS_FIELDS(d)                                                                        \
  static_cast<int>((d).is_enabled.load()), (d).aggregate_time.load(), static_cast<int>((d).serialization.load()), \
      (d).delta.load(), (d).k.load(), static_cast<long>((d).group_id.load()), (d).graph_id.load()

}  // namespace

QXDigestRecordSource qxBTDigestRecords(const QXProxyInstance_t* app) {
  return {&app->TDigestPercentileBT, app->QXBTMonitor.vectorPrefixID, app->QXBTMonitor.vectorPrefix};
}

QXDigestRecordSource qxIPDigestRecords(const QXProxyInstance_t* app) {
  return {&app->TDigestPercentileIP, app->QXBackendMonitor.vectorPrefixID, app->QXBackendMonitor.vectorPrefix};
}

const char* qxDigestBackendName(const methodPropProperties* mpp) {
  if (!mpp) return "";
  const char* name = mpp->type == 1 && mpp->mon_methodName ? mpp->mon_methodName : mpp->methodName;
  return name ? name : "";
}

QXCallCounters* qxBoundBackendSlot(QXProxyInstance_t* app, int backendID) {
  QXCallAggregate& agg = app->QXBackendMonitor.aggIPData;
  if (!agg.slots || backendID <= 0 || backendID >= agg.aggDataArraySize) return nullptr;
  QXCallCounters* slot = &agg.slots[backendID];
  return slot->mpp ? slot : nullptr;
}

void QXDigestPercentileInit() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  setDefaults(app->TDigestPercentileBT, 793);
  setDefaults(app->TDigestPercentileIP, 794);
}

void setDigestPercentileBT(const char* value, const char* keyword, int kwIdx) {
  applyDigestKeyword(kBTDigests, value, keyword);
}

void setDigestPercentileIP(const char* value, const char* keyword, int kwIdx) {
  applyDigestKeyword(kIPDigests, value, keyword);
}

void generateAndDumpPartialDigestBTRecords() { writePartialSet(kBTDigests); }
void generateAndDumpPartialDigestIPRecords() { writePartialSet(kIPDigests); }

void startDigestPeriods(long long now) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  for (const DigestKind* kind : {&kIPDigests, &kBTDigests}) {
    QXDigestSettings_t& d = app->*kind->settings;
    d.nextLogTime = now + d.aggregate_time.load();
  }
}

void writeDueDigestSets(long long now) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  auto due = [app, now](const DigestKind& kind) {
    const QXDigestSettings_t& d = app->*kind.settings;
    return d.is_enabled.load() != 0 && now >= d.nextLogTime.load();
  };
  if (!due(kIPDigests) && !due(kBTDigests)) return;
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::calloc(1, QX_REPORT_BUFFER_SIZE)),
                                                     &std::free);
  if (!buffer) {
    QX_CTRL_LOG(0, "Error", "No memory for the percentile records; they wait for the next tick");
    return;
  }
  int len = 0;
  writeSetWhenDue(kIPDigests, now, buffer.get(), &len);
  writeSetWhenDue(kBTDigests, now, buffer.get(), &len);
}

void tdigest_main() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  QX_LOG("CONTROL_THREAD", "Info",
         "TDigestPercenileBT: is_enabled:%d, aggregate_time:%lld, serialization:%d, delta:%f, k:%u, group_id:%ld "
         "and graph_id:%d",
         QX_DIGEST_SETTINGS_FIELDS(app->TDigestPercentileBT));
  QX_LOG("CONTROL_THREAD", "Info",
         "TDigestPercentileIP: is_enabled:%d, aggregate_time:%lld,  serialization:%d, delta:%f, k:%u, group_id:%ld "
         "and graph_id:%d",
         QX_DIGEST_SETTINGS_FIELDS(app->TDigestPercentileIP));
}
