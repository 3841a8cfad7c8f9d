#include "QXDebugSessionBlackList.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "QXAutoInstrState.h"
#include "QXAutoInstrumentation.h"
#include "QXInstance.h"
#include "qxlb_mt_log.h"
#include "qxlb_utiles.h"

namespace {

constexpr size_t kMaxBlackListEntries = 256;

// "module|class|method|x|y|..." makes an entry once the fifth '|' is there; empty names take no part.
bool parseEntry(char* line, methodProperties* out) {
  char* fields[8] = {};
  int n = 0;
  char* p = line;
  fields[n++] = p;
  while (n < 6 && (p = std::strchr(p, '|')) != nullptr) {
    *p++ = 0;
    fields[n++] = p;
  }
  if (n < 6) return false;
  *out = {fields[0], fields[1], fields[2]};
  return true;
}

}  // namespace

void setblackListForDebugSession(const char* buffer) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  if (!buffer || !*buffer) {
    QX_LOG("CONTROL_THREAD", "Error", "In setblackListForDebugSession , buffer bassed is empty.");
    return;
  }
  if (qxAgentTypeIs(app, "php"))
    fillblackListForSession(buffer);
  else if (qxAgentTypeIs(app, "DotNet"))
    parseBlackList(buffer);
}

void fillblackListForSession(const char* buffer) {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app || !buffer) return;
  auto list = std::make_shared<QXBlackList>();
  char* cursor = const_cast<char*>(buffer);  // read only: getNextLine copies each line out
  char line[1024];
  while (cursor && *cursor && list->size() < kMaxBlackListEntries && getNextLine(line, sizeof line, &cursor)) {
    if (!line[0] || line[0] == '#' || line[0] == '\r') continue;
    methodProperties entry;
    if (parseEntry(line, &entry)) list->push_back(std::move(entry));
  }
  const int count = static_cast<int>(list->size());
  QXAutoInstrState_t& st = qxAutoInstrState(app);
  {
    std::lock_guard<std::mutex> guard(st.lock);
    if (st.blackList) QX_CTRL_LOG(1, "Info", "BlackList already populated, populating again.");
    st.blackList = std::move(list);
  }
  QX_CTRL_LOG(1, "Info", "count Of BlackList entries = %d", count);
}

void parseBlackList(const char* buffer) {}

int qxCountOfBlackListMethods() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return 0;
  QXAutoInstrState_t& st = qxAutoInstrState(app);
  std::lock_guard<std::mutex> guard(st.lock);
  return st.blackList ? static_cast<int>(st.blackList->size()) : 0;
}
