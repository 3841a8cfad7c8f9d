#include "QXExceptionCaptureSettings.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QXKeywordValues.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_read_section.h"
#include "qxlb_utiles.h"

namespace {

QXException_t* currentException() {
  QXProxyInstance_t* app = qxCurrentInstance();
  return app ? &app->qxException : nullptr;
}

int readMember(int QXException_t::*member) {
  QXException_t* e = currentException();
  return e ? qxReadSetting(e->*member) : 0;
}

// ---- The filter list ----
// Application threads walk the list in force inside a read section, without a lock. A writer
// publishes a whole new list and frees the replaced one once every section that may have seen it
// has ended.

void freeFilterList(QXExceptionFilterList* list) {
  if (!list) return;
  for (int i = 0; i < list->count; ++i) std::free(list->names[i]);
  std::free(list->names);
  std::free(list);
}

void publishFilterList(QXException_t& e, QXExceptionFilterList* next) {
  QXExceptionFilterList* old = e.filterList.exchange(next, std::memory_order_seq_cst);
  e.filterSizeCount = next ? next->count : 0;
  if (!old) return;
  qxWaitForReaders();
  freeFilterList(old);
}

bool listHolds(const QXExceptionFilterList* list, int count, std::string_view name) {
  for (int i = 0; list && i < count; ++i)
    if (name == list->names[i]) return true;
  return false;
}

// A copy of `old` with the names of `names` it lacks appended; null without memory.
QXExceptionFilterList* extendedList(const QXExceptionFilterList* old, char** names, int n) {
  const int kept = old ? old->count : 0;
  auto* list = static_cast<QXExceptionFilterList*>(std::calloc(1, sizeof(QXExceptionFilterList)));
  if (!list) return nullptr;
  list->names = static_cast<char**>(std::calloc(static_cast<size_t>(kept + n) + 1, sizeof(char*)));
  bool ok = list->names != nullptr;
  for (int i = 0; ok && i < kept; ++i) ok = (list->names[list->count++] = strdup(old->names[i])) != nullptr;
  for (int i = 0; ok && i < n; ++i) {
    if (listHolds(list, list->count, names[i])) continue;
    ok = (list->names[list->count++] = strdup(names[i])) != nullptr;
  }
  if (!ok) {
    if (list->names && list->count > 0 && !list->names[list->count - 1]) --list->count;
    freeFilterList(list);
    return nullptr;
  }
  return list;
}

// ---- instrExceptions fields ----

struct FieldRule {
  int QXException_t::*member;
  bool (*accepts)(int);
  const char* name;
};

bool zeroToTwo(int v) { return v >= 0 && v <= 2; }
bool zeroOrOne(int v) { return v == 0 || v == 1; }
bool typeCode(int v) { return v == 0 || v == 1 || v == 3; }
bool positive(int v) { return v >= 1; }

constexpr FieldRule kCaptureMode{&QXException_t::exceptionCaptureMode, zeroToTwo, "exceptionCaptureMode"};
constexpr FieldRule kCauseMode{&QXException_t::exceptionCauseCaptureMode, zeroOrOne, "exceptionCauseCaptureMode"};
constexpr FieldRule kStackTraceMode{&QXException_t::stackTraceCaptureMode, zeroOrOne, "stackTraceCaptureMode"};
constexpr FieldRule kType{&QXException_t::exceptionType, typeCode, "exceptionType"};
constexpr FieldRule kDepth{&QXException_t::stackTraceMaxDepth, positive, "stackTraceMaxDepth"};

int applyField(const FieldRule& rule, const char* value) {
  QXException_t* e = currentException();
  if (!e || !value) return 0;
  const int v = qxKeywordInt(value);
  if (!rule.accepts(v)) return 0;
  qxWriteSetting(e->*rule.member, v);
  QX_EX_LOG(2, "Info", "QXExceptionCaptureSettings: %s = %d", rule.name, v);
  return 1;
}

}  // namespace

int setExceptionCaptureMode(const char* value) { return applyField(kCaptureMode, value); }
int setExceptionCauseCaptureMode(const char* value) { return applyField(kCauseMode, value); }
int setStackTraceCaptureMode(const char* value) { return applyField(kStackTraceMode, value); }
int setExceptionType(const char* value) { return applyField(kType, value); }
int setStackTraceMaxDepth(const char* value) { return applyField(kDepth, value); }

extern "C" {
QX_EXPORT int getExceptionCaptureMode(void) { return readMember(&QXException_t::exceptionCaptureMode); }
QX_EXPORT int getStackTraceCaptureMode(void) { return readMember(&QXException_t::stackTraceCaptureMode); }
QX_EXPORT int getExceptionCauseCaptureMode(void) { return readMember(&QXException_t::exceptionCauseCaptureMode); }
QX_EXPORT int getExceptionType(void) { return readMember(&QXException_t::exceptionType); }
QX_EXPORT int getStackTraceMaxDepth(void) { return readMember(&QXException_t::stackTraceMaxDepth); }
QX_EXPORT int getExceptionCaptureTraceLevel(void) { return readMember(&QXException_t::exceptionCaptureTraceLevel); }
QX_EXPORT char checkIfFilteringIsEnabled(void) {
  QXException_t* e = currentException();
  return e ? qxReadSetting(e->isFilteringEnabled) : 0;
}
}

void setFilteringEnabled(char flag) {
  if (QXException_t* e = currentException()) qxWriteSetting(e->isFilteringEnabled, flag);
}

bool qxExceptionClassFiltered(std::string_view className) {
  QXException_t* e = currentException();
  if (!e || !className.data() || qxReadSetting(e->isFilteringEnabled) != 1) return false;
  QXReadSection reading;
  const QXExceptionFilterList* list = e->filterList.load(std::memory_order_seq_cst);
  return list && listHolds(list, list->count, className);
}

void QXExceptionCaptureSettingsInit() { QX_EX_LOG(3, "Info", "QXExceptionCaptureSettingsInit"); }

void setdefaultValuesForException() {
  QXException_t* e = currentException();
  if (!e) return;
  qxWriteSetting(e->exceptionCaptureMode, 1);
  qxWriteSetting(e->stackTraceCaptureMode, 1);
  qxWriteSetting(e->exceptionCauseCaptureMode, 1);
  qxWriteSetting(e->exceptionType, 0);
  qxWriteSetting(e->stackTraceMaxDepth, 9999);
  qxWriteSetting(e->exceptionCaptureTraceLevel, 0);
  qxWriteSetting(e->enableLogger, char{1});
  qxWriteSetting(e->enableTrycatch, char{1});
  qxWriteSetting(e->isFilteringEnabled, char{0});
  publishFilterList(*e, nullptr);
}

// 0 neither logger nor try-catch detection, 1 logger, 2 try-catch, 3 both; another number is
// stored and leaves both switches alone.
void setBackendErrorDetectionMode(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  const int mode = qxKeywordInt(value);
  app->QXSys.backendErrorDetectionMode = mode;
  QX_EX_LOG(3, "Info", "backendErrorDetectionMode = %d", mode);
  if (mode < 0 || mode > 3) return;
  qxWriteSetting(app->qxException.enableLogger, static_cast<char>(mode & 1));
  qxWriteSetting(app->qxException.enableTrycatch, static_cast<char>((mode & 2) ? 1 : 0));
}

// "capture%20stackTrace%20type%20depth%20cause": the cause goes before the stack-trace mode, type
// and depth only while stack traces are captured; a refused field stops the rest.
void setExceptionCaptureSettings(const char* value, const char* keyword, int kwIdx) {
  QXException_t* e = currentException();
  char buf[1024];
  if (!e || !value || !*value || !qxCopyKeywordValue(keyword, value, buf, sizeof buf)) return;
  char* fields[12] = {};
  const int n = tokenize(buf, fields, "%20", 8);
  if (!setExceptionCaptureMode(fields[0])) {
    QX_EX_LOG(0, "Error",
              "QXExceptionCaptureSettings: Returning without setting exceptionCaptureMode, as value is invalid");
    return;
  }
  if (n >= 5 && !setExceptionCauseCaptureMode(fields[4])) {
    QX_CTRL_LOG(3, "Error",
                "QXExceptionCaptureSettings: Returning without setting exceptioncauseMode, as value is invalid. "
                "Default value will be used. Value %d",
                qxReadSetting(e->exceptionCauseCaptureMode));
    return;
  }
  if (n >= 2 && !setStackTraceCaptureMode(fields[1])) {
    QX_CTRL_LOG(3, "Error",
                "QXExceptionCaptureSettings: Returning without setting stackTraceCaptureMode, as value is invalid. "
                "Default value will be used. Value %d",
                qxReadSetting(e->stackTraceCaptureMode));
    return;
  }
  if (qxReadSetting(e->stackTraceCaptureMode) == 0) {
    QX_LOG("CONTROL_THREAD", "Info",
           "QXExceptionCaptureSettings: Retrurning without setting other fields as the stack trace capturing is "
           "disable.");
    return;
  }
  if (n >= 3 && !setExceptionType(fields[2])) {
    QX_EX_LOG(3, "Error",
              "QXExceptionCaptureSettings: Returning without setting exceptionType, as value is invalid. Default "
              "value will be used. Value %d",
              qxReadSetting(e->exceptionType));
    return;
  }
  if (n >= 4 && !setStackTraceMaxDepth(fields[3]))
    QX_EX_LOG(3, "Error",
              "QXExceptionCaptureSettings: Returning without setting stackTraceMaxDepth, as value is invalid. "
              "Default value will be used. Value %d",
              qxReadSetting(e->stackTraceMaxDepth));
}

// Names are added to the list in force; only a start empties it.
void parseExceptionFilteringList(const char* value, const char* keyword, int kwIdx) {
  QXException_t* e = currentException();
  if (!e) return;
  if (!value || !*value) {
    setFilteringEnabled(0);
    return;
  }
  char* copy = strdup(value);
  if (!copy) return;
  char* names[QX_MAX_EXCEPTION_FILTERS_PER_VALUE] = {};
  const int n = qxlb_get_tokens_with_multi_delimiter(copy, names, ",", QX_MAX_EXCEPTION_FILTERS_PER_VALUE);
  const QXExceptionFilterList* old = e->filterList.load(std::memory_order_relaxed);
  bool adds = false;
  for (int i = 0; i < n && !adds; ++i) adds = !listHolds(old, old ? old->count : 0, names[i]);
  if (adds) {
    if (QXExceptionFilterList* next = extendedList(old, names, n))
      publishFilterList(*e, next);
    else
      QX_EX_LOG(0, "Error", "No memory for the exception filter list: the value is not applied");
  }
  std::free(copy);
  if (e->filterSizeCount > 0) setFilteringEnabled(1);
}

void setEnableExceptionInSeqBlob(const char* value, const char* keyword, int kwIdx) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !value) return;
  qxWriteSetting(app->QXSys.enableExceptionInSeqBlob, static_cast<char>(qxKeywordInt(value) == 1 ? 1 : 0));
  QX_EX_LOG(1, "Info", "enableExceptionInSeqBlob = %d", qxReadSetting(app->QXSys.enableExceptionInSeqBlob));
}
