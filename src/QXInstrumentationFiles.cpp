#include "QXInstrumentationFiles.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "QXMethodManager.h"
#include "QXPrivateFile.h"
#include "backend/QXBackendMonitor.h"
#include "mm/QXMethodMonitor.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

// Longest line of a method file; a longer one is not applied.
constexpr size_t kLineMax = 1023;
constexpr size_t kKeyMax = 2047;
constexpr size_t kMaxArgs = 1024;
constexpr size_t kCalloutNameMax = 255;
// Bits of isEntryPoint: a callout the backend monitor counts, a method the method monitor counts,
// a custom callout; type of a plain monitored method.
constexpr int kCalloutBit = 2;
constexpr int kMonitoredBit = 4;
constexpr int kCustomCalloutBit = 8;
constexpr signed char kMonitoredType = 5;

// What did not go into the table, told in one line per file.
struct SkipCount {
  int overLong = 0;
  int outOfRange = 0;
  void report(const char* file) const {
    if (overLong || outOfRange)
      QX_LOG("CONTROL_THREAD", "Error", "%s: %d line(s) longer than %zu characters and %d line(s) with numbers out of range were skipped",
             file, overLong, kLineMax, outOfRange);
  }
};

// Calls `fn` with each line that carries something, without its newline and the carriage return
// before it. Comment lines ("#"), lines that begin with a carriage return and empty lines carry nothing.
template <class Fn>
void forEachLine(const char* text, SkipCount& skipped, Fn fn) {
  std::string_view rest(text ? text : "");
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kLineMax) {
      ++skipped.overLong;
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == '\r') continue;
    if (line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

// Leading decimal digits after blanks, a sign allowed; no digits read as 0. False when out of [lo, hi].
bool readNumber(std::string_view f, long long lo, long long hi, long long* out) {
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\t')) ++i;
  bool negative = false;
  if (i < f.size() && (f[i] == '-' || f[i] == '+')) negative = f[i++] == '-';
  long long v = 0;
  for (int digits = 0; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
    if (++digits > 18) return false;
    v = v * 10 + (f[i] - '0');
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Splits at `sep`: at most `max` fields; the last one keeps the rest.
std::vector<std::string_view> splitFields(std::string_view s, char sep, size_t max) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s = s.substr(at + 1);
  }
  out.push_back(s);
  return out;
}

// The non-empty pieces between the separators.
std::vector<std::string_view> pieces(std::string_view s, std::string_view seps, size_t max) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && out.size() < max) {
    const size_t end = std::min(s.find_first_of(seps, i), s.size());
    if (end > i) out.push_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

char* dupView(std::string_view s) { return strndup(s.data(), s.size()); }

// The method key and its signature, as both files write it: name, "(" arguments ")" return type.
struct MethodSignature {
  std::string name;
  bool hasReturn = false;
  std::string returnType;
  bool hasArgs = false;
  std::string args;
};

MethodSignature splitSignature(std::string_view key) {
  MethodSignature sig;
  const size_t close = key.find(')');
  if (close != std::string_view::npos) {
    sig.hasReturn = true;
    std::string_view ret = key.substr(close + 1);
    // The form puts a blank between ")" and the return type.
    if (ret.find(' ') != std::string_view::npos) ret.remove_prefix(1);
    sig.returnType = std::string(ret);
    key = key.substr(0, close);
  }
  const size_t open = key.find('(');
  if (open != std::string_view::npos) {
    sig.hasArgs = true;
    sig.args = std::string(key.substr(open + 1));
    key = key.substr(0, open);
  }
  sig.name = std::string(key);
  return sig;
}

// The arguments of a signature: items split at ";", each item's words split at `wordSeps`.
// Two words give type and name; `typeOfOne` says whether a lone word (or more than two) still gives the type.
void setArguments(methodPropProperties* r, std::string_view args, std::string_view wordSeps, bool typeOfOne) {
  std::vector<std::string_view> items = pieces(args, ";", kMaxArgs);
  if (items.empty()) return;
  r->methodArgList = static_cast<methodArgList_t*>(std::calloc(items.size(), sizeof(methodArgList_t)));
  if (!r->methodArgList) return;
  r->methodArgsListCount = static_cast<unsigned>(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<std::string_view> words = pieces(items[i], wordSeps, kMaxArgs);
    if (words.size() == 2) {
      r->methodArgList[i].type = dupView(words[0]);
      r->methodArgList[i].argName = dupView(words[1]);
    } else if (typeOfOne && !words.empty()) {
      r->methodArgList[i].type = dupView(words[0]);
    }
  }
}

QXProxyInstance_t* current() { return qxCurrentInstance(); }

bool announcesNewMethods(const QXProxyInstance_t* app) {
  return app->isRunTime == 1 || app->server.doNotDumpMetaData.load() == 0;
}

void announce(const methodPropProperties* r) {
  if (r->methodRetType)
    dumpMetadataForSig(r);
  else
    dumpMetadataPlain(r);
}

// Files a new record with the id it was given (the next one when it has none) and moves the counter
// on; false when the version refuses it (the record is freed).
bool fileNew(QXProxyInstance_t* app, node_t* node, methodPropProperties* r) {
  if (r->methodId == -1) r->methodId = app->methodIDGlobal;
  if (!fileMethodUnderKey(node, r->methodName, r)) {
    qxFreeMethodRecord(r);
    return false;
  }
  ++app->methodIDGlobal;
  return true;
}

// Saved copies carry the text without the newline that ends it.
void saveCopy(const char* name, const char* buffer) {
  QXProxyInstance_t* app = current();
  if (!app || !buffer) return;
  size_t len = std::strlen(buffer);
  if (len > 0 && buffer[len - 1] == '\n') --len;
  QXDirHandle home = qxOpenDir(app->QXSys.qxHomePath);
  if (!qxWriteFileReplacing(home, name, buffer, len, 0600))
    QX_LOG("CONTROL_THREAD", "Error", "Could not save %s in the agent home", name);
}

bool savesCopies(const QXProxyInstance_t* app) {
  return app->QXAgentSetting.enableProxyServer != 0 && app->QXAgentSetting.startedWithExc != 0;
}

// ---- Profile ----

void applyProfileLine(QXProxyInstance_t* app, node_t* node, std::string_view line, SkipCount& skipped) {
  std::vector<std::string_view> f = splitFields(line, '|', 6);
  if (f.size() < 5) return;
  long long callout = 0;
  long long bits = 0;
  long long async = 0;
  if (!readNumber(f[3], -128, 127, &callout) || !readNumber(f[4], 0, 15, &bits) ||
      (f.size() > 5 && !readNumber(f[5], INT32_MIN, INT32_MAX, &async))) {
    ++skipped.outOfRange;
    return;
  }
  std::string key;
  if (f[2] == "MoveNext" && !f[0].empty())
    key.append(f[0]).append(".").append(f[1]).append(".").append(f[2]);
  else if (!f[2].empty())
    key.append(f[1]).append(".").append(f[2]);
  else
    key.append(f[1]);
  if (key.size() > kKeyMax) key.resize(kKeyMax);
  MethodSignature sig = splitSignature(key);
  if (methodPropProperties* found = getMethodPropFromMethodName(sig.name.c_str(), node)) {
    found->isEntryPoint = static_cast<int>(bits);
    found->callOutValue = static_cast<signed char>(callout);
    std::atomic_ref<int>(found->usedFlag).store(0, std::memory_order_relaxed);
    found->instrumentationProp = 2;
    found->instrumentationStatus = 0;
    if (bits & kMonitoredBit) checkAndIncrementAggrMethodDataArray(found);
    return;
  }
  methodPropProperties* r = qxNewMethodRecord(sig.name.c_str());
  if (!r) return;
  if (!f[0].empty()) r->moduleName = dupView(f[0]);
  r->isEntryPoint = static_cast<int>(bits);
  r->callOutValue = static_cast<signed char>(callout);
  r->instrumentationProp = 1;
  if (f.size() > 5) r->isAsyncCall = static_cast<int>(async);
  if (sig.hasReturn) r->methodRetType = strdup(sig.returnType.c_str());
  if (sig.hasArgs) setArguments(r, sig.args, " ", false);
  r->methodId = app->methodIDGlobal;
  if (announcesNewMethods(app)) {
    announce(r);
    if (!r->methodRetType) r->usedFlag = 1;
  }
  if (fileNew(app, node, r) && (bits & kMonitoredBit)) checkAndIncrementAggrMethodDataArray(r);
}

// The database backend and the request's pseudo method, made sure of at start-up.
void ensureStartupRecords(QXProxyInstance_t* app, node_t* node) {
  const char* db = app->QXSQLProcessor.DBIPName ? app->QXSQLProcessor.DBIPName : "DB_SQLDB";
  if (methodPropProperties* found = getMethodPropFromMethodName(db, node)) {
    found->type = 2;
    std::atomic_ref<int>(found->usedFlag).store(1, std::memory_order_relaxed);
    checkAndIncrementAggrBackendDataArray(found);
  } else if (methodPropProperties* r = qxNewMethodRecord(db)) {
    r->type = 2;
    if (fileNew(app, node, r)) {
      app->dbBackendId = r->methodId;
      checkAndIncrementAggrBackendDataArray(r);
    }
  }
  methodPropProperties* def = getMethodPropFromMethodName(QX_DEFAULT_METHOD_NAME, node);
  if (def) {
    std::atomic_ref<int>(def->usedFlag).store(1, std::memory_order_relaxed);
  } else if ((def = qxNewMethodRecord(QX_DEFAULT_METHOD_NAME))) {
    def->instrumentationProp = 1;
    if (!fileNew(app, node, def)) def = nullptr;
  }
  if (def) qxPublishDefaultMethod(def);
}

// ---- The second profile reader ----

// Its lines are filed as written: the signature stays in the key, a listed method gets a new
// record in place of the one it had, and the sixth field names the kind (bit 2) or the custom
// callout (bit 8).
constexpr size_t kSecondReaderKeyMax = 1023;

void applySecondReaderLine(QXProxyInstance_t* app, node_t* node, std::string_view line, SkipCount& skipped,
                           std::vector<methodPropProperties*>& replaced) {
  std::vector<std::string_view> f = splitFields(line, '|', 6);
  if (f.size() < 5) return;
  long long callout = 0;
  long long bits = 0;
  long long kind = 0;
  if (!readNumber(f[3], -128, 127, &callout) || !readNumber(f[4], 0, 15, &bits) ||
      (f.size() > 5 && (bits & kCalloutBit) && !readNumber(f[5], -128, 127, &kind))) {
    ++skipped.outOfRange;
    return;
  }
  std::string key;
  if (f[2] == "MoveNext" && !f[0].empty())
    key.append(f[0]).append(".").append(f[1]).append(".").append(f[2]);
  else if (!f[2].empty())
    key.append(f[1]).append(".").append(f[2]);
  else
    key.append(f[1]);
  if (key.size() > kSecondReaderKeyMax) key.resize(kSecondReaderKeyMax);
  methodPropProperties* r = qxNewMethodRecord(key.c_str());
  if (!r) return;
  if (!f[0].empty()) r->moduleName = dupView(f[0]);
  r->isEntryPoint = static_cast<int>(bits);
  r->callOutValue = static_cast<signed char>(callout);
  if (f.size() > 5 && (bits & kCalloutBit)) r->type = static_cast<signed char>(kind);
  methodPropProperties* before = getMethodPropFromMethodName(key.c_str(), node);
  if (!fileNew(app, node, r)) return;
  if (before) replaced.push_back(before);
  if (f.size() > 5 && (bits & kCustomCalloutBit) && !f[5].empty()) {
    const std::string name(f[5].substr(0, kCalloutNameMax));
    r->customCalloutName = strdup(name.c_str());
    r->customCalloutptr = updateMethodHashMap(name.c_str(), 0, 0, node, 0);
    checkAndIncrementAggrBackendDataArray(r->customCalloutptr);
  }
  if (bits & kCalloutBit) checkAndIncrementAggrBackendDataArray(r);
  if (bits & kMonitoredBit) checkAndIncrementAggrMethodDataArray(r);
}

// The copies a new record took the place of in the version being built: those no other name of
// the version files are freed (nothing outside has seen them).
void freeReplaced(node_t* node, std::vector<methodPropProperties*>& replaced) {
  if (replaced.empty()) return;
  std::vector<methodPropProperties*> filed;
  forEachMethodEntry(
      node, [](const char*, methodPropProperties* r, void* arg) { static_cast<std::vector<methodPropProperties*>*>(arg)->push_back(r); },
      &filed);
  std::sort(filed.begin(), filed.end());
  std::sort(replaced.begin(), replaced.end());
  replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
  for (methodPropProperties* r : replaced)
    if (!std::binary_search(filed.begin(), filed.end(), r)) qxFreeMethodRecord(r);
}

// The database backend and the request's pseudo method, each a new record.
void fileSecondReaderRecords(QXProxyInstance_t* app, node_t* node, std::vector<methodPropProperties*>& replaced) {
  const char* db = app->QXSQLProcessor.DBIPName ? app->QXSQLProcessor.DBIPName : "DB_SQLDB";
  methodPropProperties* before = getMethodPropFromMethodName(db, node);
  if (methodPropProperties* r = qxNewMethodRecord(db); r && fileNew(app, node, r)) {
    if (before) replaced.push_back(before);
    app->dbBackendId = r->methodId;
    checkAndIncrementAggrBackendDataArray(r);
  }
  // The pseudo method that transactions pass stays kept outside the table; the copy of it goes.
  methodPropProperties* copied = getMethodPropFromMethodName(QX_DEFAULT_METHOD_NAME, node);
  if (methodPropProperties* def = qxNewMethodRecord(QX_DEFAULT_METHOD_NAME); def && fileNew(app, node, def)) {
    if (copied && copied != app->DefaultMethod) replaced.push_back(copied);
    qxKeepMethodRecord(def);  // begin and end pass it as their descriptor
    std::atomic_ref<methodPropProperties*>(app->DefaultMethod).store(def, std::memory_order_release);
  }
}

// ---- Entry-point file ----

struct TypeWord {
  std::string_view word;
  int type;     // -1: unchanged
  int callout;
  int bit;      // isEntryPoint bit added
};

constexpr TypeWord kTypeWords[] = {
    {"CUSTOM_CALLOUT", 6, 8, 2},    {"HTTP_CALLOUT", 1, 3, 2},   {"SQL_CALLOUT", 2, 10, 2},
    {"RABBITMQ_CALLOUT", 27, 27, 2}, {"REDIS", 2, 16, 2},         {"MONGO_DB", 2, 15, 2},
    {"ORACLE", 2, 17, 2},           {"MYSQL_CALLOUT", 2, 18, 2}, {"PG", 2, 19, 2},
    {"MEMCACHED", 2, 20, 2},        {"ODBC", 2, 21, 2},          {"CASSANDRA", 2, 22, 2},
    {"SQLITE", 2, 23, 2},           {"DB2_CALLOUT", 2, 24, 2},   {"FIREBIRD", 2, 25, 2},
    {"COUCHBASE_DB", 2, 6, 2},      {"CUSTOM_LOG", 'S', 'S', 2}, {"EXCEPTION_CALLOUT", -1, 7, 2},
    {"HTTP_ENTRY", -1, 1, 0},       {"TX_EXIT", -1, 4, 0},       {"ASYNC_CALL", -1, 5, 0},
    {"CUSTOM_ENTRY", -1, 6, 0},
};
constexpr std::string_view kCustomCallout = "CUSTOM_CALLOUT";

const TypeWord* findTypeWord(std::string_view word, bool newRecord) {
  // A new record's word only has to begin with CUSTOM_CALLOUT.
  if (newRecord && word.substr(0, kCustomCallout.size()) == kCustomCallout) return &kTypeWords[0];
  for (const TypeWord& t : kTypeWords)
    if (t.word == word) return &t;
  return nullptr;
}

struct TypeField {
  std::string_view word;
  std::string_view sub;
  int argIndex = 1;
};

TypeField readTypeField(std::string_view field) {
  TypeField t;
  if (field.find(':') == std::string_view::npos) {
    t.word = field;
    return t;
  }
  std::vector<std::string_view> parts = pieces(field, ":", 2);
  if (!parts.empty()) t.word = parts[0];
  if (parts.size() > 1) {
    t.sub = parts[1];
    long long index = 0;
    t.argIndex = readNumber(t.sub, INT32_MIN, INT32_MAX, &index) ? static_cast<int>(index) : 0;
  }
  return t;
}

void markByType(methodPropProperties* r, const TypeWord* t, const TypeField& tf, bool newRecord) {
  if (!t) return;
  if (t->type >= 0) r->type = static_cast<signed char>(t->type);
  r->callOutValue = static_cast<signed char>(t->callout);
  r->isEntryPoint |= newRecord && t == &kTypeWords[0] ? 8 : t->bit;
  if (t->word == "CUSTOM_LOG") r->methodArgIndex = tf.argIndex;
}

// The backend record of a new custom callout, with the id after its method's.
void fileCustomCallout(node_t* node, methodPropProperties* method, const TypeField& tf) {
  char name[kCalloutNameMax + 1];
  std::snprintf(name, sizeof name, "%s_%.*s", "CUSTOM", static_cast<int>(tf.sub.size()), tf.sub.data());
  method->customCalloutName = strdup(name);
  method->customCalloutptr = updateMethodHashMap(name, 0, 6, node, 0);
  checkAndIncrementAggrBackendDataArray(method->customCalloutptr);
}

void applyEntryLine(QXProxyInstance_t* app, node_t* node, std::string_view line) {
  std::vector<std::string_view> f = splitFields(line, '|', 4);
  if (f.size() < 4 || (!f[3].empty() && f[3][0] == '0')) return;
  MethodSignature sig = splitSignature(f[1]);
  const TypeField tf = readTypeField(f[2]);
  const bool entry = f[3] == "1";
  if (methodPropProperties* found = getMethodPropFromMethodName(sig.name.c_str(), node)) {
    markByType(found, findTypeWord(tf.word, false), tf, false);
    if (entry) found->isEntryPoint |= 1;
    if (found->isEntryPoint & kCalloutBit) checkAndIncrementAggrBackendDataArray(found);
    return;
  }
  methodPropProperties* r = qxNewMethodRecord(sig.name.c_str());
  if (!r) return;
  if (!f[0].empty()) r->moduleName = dupView(f[0]);
  if (sig.hasReturn) r->methodRetType = strdup(sig.returnType.c_str());
  if (sig.hasArgs) setArguments(r, sig.args, ":", true);
  markByType(r, findTypeWord(tf.word, true), tf, true);
  if (entry) r->isEntryPoint |= 1;
  r->methodId = app->methodIDGlobal;
  r->usedFlag = 1;
  r->instrumentationProp = 1;
  if (announcesNewMethods(app)) announce(r);
  if (r->isEntryPoint & 8) fileCustomCallout(node, r, tf);
  // A callout is counted by the backend monitor under its own record when its call names no backend.
  if (fileNew(app, node, r) && (r->isEntryPoint & kCalloutBit)) checkAndIncrementAggrBackendDataArray(r);
}

void ensureDefaultSqlBackend(QXProxyInstance_t* app, node_t* node) {
  if (methodPropProperties* found = getMethodPropFromMethodName("DB_SQLDB", node)) {
    found->type = 2;
    checkAndIncrementAggrBackendDataArray(found);
  } else if (methodPropProperties* r = qxNewMethodRecord("DB_SQLDB")) {
    r->type = 2;
    r->callOutValue = 10;
    if (fileNew(app, node, r)) {
      app->dbBackendId = r->methodId;
      checkAndIncrementAggrBackendDataArray(r);
    }
  }
}

// ---- Method-monitor list ----

void replaceAlias(methodPropProperties* r, std::string_view alias) {
  std::free(r->aliasMethodName);
  r->aliasMethodName = dupView(alias);
}

// One line, module|alias|method|rest; the marked record, or null.
methodPropProperties* applyMonitorLine(QXProxyInstance_t* app, node_t* node, std::string_view line) {
  std::vector<std::string_view> f = splitFields(line, '|', 4);
  if (f.size() < 4) return nullptr;
  const std::string name(f[2]);
  if (methodPropProperties* found = getMethodPropFromMethodName(name.c_str(), node)) {
    found->isEntryPoint |= kMonitoredBit;
    if (found->type == 0) found->type = kMonitoredType;
    replaceAlias(found, f[1]);
    found->instrumentationProp = 2;
    return found;
  }
  methodPropProperties* r = qxNewMethodRecord(name.c_str());
  if (!r) return nullptr;
  if (!f[0].empty()) r->moduleName = dupView(f[0]);
  r->aliasMethodName = dupView(f[1]);
  r->isEntryPoint = kMonitoredBit;
  r->type = kMonitoredType;
  r->methodId = app->methodIDGlobal;
  r->instrumentationProp = 1;
  r->instrumentationStatus = 0;
  if (announcesNewMethods(app)) {
    dumpMetadataPlain(r);
    r->usedFlag = 1;
  }
  return fileNew(app, node, r) ? r : nullptr;
}

// Applies a file on a re-marked copy of the current version and publishes it whole.
template <class Apply>
void applyOnCopy(int remark, Apply apply) {
  QXProxyInstance_t* app = current();
  if (!app) return;
  getMethodHashMapLock();
  if (node_t* next = qxCopyCurrentMethodVersion(remark)) {
    apply(app, next);
    qxPublishMethodVersion(next);
  } else {
    QX_LOG("CONTROL_THREAD", "Error", "Failed to malloced methodHashMapNode.");
  }
  releaseMethodHashMapLock();
}

}  // namespace

void readInstrProfFileRTC(node_t* node, const char* buffer) {
  QXProxyInstance_t* app = current();
  if (!app || !node || !buffer) return;
  SkipCount skipped;
  forEachLine(buffer, skipped, [&](std::string_view line) { applyProfileLine(app, node, line, skipped); });
  skipped.report("Instrumentation profile");
  if (app->isRunTime == 0) ensureStartupRecords(app, node);
}

void readEntryPointLines(node_t* node, const char* buffer) {
  QXProxyInstance_t* app = current();
  if (!app || !node || !buffer) return;
  SkipCount skipped;
  forEachLine(buffer, skipped, [&](std::string_view line) { applyEntryLine(app, node, line); });
  skipped.report("Entry-point file");
  if (app->isRunTime == 0) ensureDefaultSqlBackend(app, node);
}

void setMethodHashMapNode(const char* profile) {
  applyOnCopy(1, [&](QXProxyInstance_t* app, node_t* next) {
    if (profile && savesCopies(app)) makingFileOfInstrMethod(profile);
    if (profile) readInstrProfFileRTC(next, profile);
    next->type = 1;
    QX_CTRL_LOG(0, "Info", "Instrumentation profile of %zu bytes applied", profile ? std::strlen(profile) : 0);
  });
}

void parseEntryFile(const char* buffer) {
  if (!buffer) return;
  applyOnCopy(3, [&](QXProxyInstance_t* app, node_t* next) {
    if (savesCopies(app)) makingFileOfEntryPoint(buffer);
    readEntryPointLines(next, buffer);
  });
}

void parseMethodMonitor(const char* buffer) {
  if (!buffer) return;
  // The marks go on a copy that host threads see only once it is whole.
  applyOnCopy(2, [&](QXProxyInstance_t* app, node_t* next) {
    SkipCount skipped;
    std::vector<methodPropProperties*> listed;
    forEachLine(buffer, skipped, [&](std::string_view line) {
      if (methodPropProperties* r = applyMonitorLine(app, next, line)) listed.push_back(r);
    });
    skipped.report("Method monitor list");
    // Bound once their names are final: the report reads them from then on.
    for (methodPropProperties* r : listed) checkAndIncrementAggrMethodDataArray(r);
  });
}

int readInstrProfFile(apr_pool_t*, const char* buffer) {
  if (!buffer) return 0;
  // The version takes the lines whole: host threads that file callout names into the current
  // version meanwhile do so under the same lock.
  applyOnCopy(0, [&](QXProxyInstance_t* app, node_t* next) {
    SkipCount skipped;
    std::vector<methodPropProperties*> replaced;
    forEachLine(buffer, skipped,
                [&](std::string_view line) { applySecondReaderLine(app, next, line, skipped, replaced); });
    skipped.report("Instrumentation profile");
    fileSecondReaderRecords(app, next, replaced);
    freeReplaced(next, replaced);
  });
  return 0;
}

namespace {

constexpr size_t kSavedCopyMax = 10239;

// Reads the saved copy `name` of the agent home and hands it to `apply`: 1 when it is missing or
// cannot be opened, else 0.
template <class Apply>
int readSavedCopy(const char* name, Apply apply) {
  QXProxyInstance_t* app = current();
  if (!app) return 1;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s", app->QXSys.qxHomePath ? app->QXSys.qxHomePath : "", name);
  apr_finfo_t info{};
  if (qx_stat(path, &info, app->control_pool) != 0) {
    QX_LOG("CONTROL_THREAD", "Error", "%s is not present, so returning", path);
    return 1;
  }
  std::FILE* fp = std::fopen(path, "rb");
  if (!fp) {
    QX_LOG("CONTROL_THREAD", "Error", "Error in opening '%s' file, so returning", path);
    return 1;
  }
  std::vector<char> text(kSavedCopyMax + 1, 0);
  const size_t got = std::fread(text.data(), 1, kSavedCopyMax, fp);
  std::fclose(fp);
  text[got] = 0;
  QX_CTRL_LOG(0, "Info", "%s is present, after read instrfile", path);
  apply(text.data());
  return 0;
}

}  // namespace

int readingFileInstrProfile() { return readSavedCopy("instrProfile.txt", setMethodHashMapNode); }
int readingEntryPointfile() { return readSavedCopy("entryPointFile.txt", parseEntryFile); }

void makingFileOfInstrMethod(const char* buffer) { saveCopy("instrProfile.txt", buffer); }
void makingFileOfEntryPoint(const char* buffer) { saveCopy("entryPointFile.txt", buffer); }
