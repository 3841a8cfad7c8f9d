// Helpers shared by the configuration readers (environment, settings files, tags).
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>

#include <apr_hash.h>

#include "QXInstance.h"
#include "qxlb_utiles.h"

struct QXSys_t;

inline const char* orEmptyText(const char* text) { return text ? text : ""; }

struct FileCloser {
  void operator()(FILE* fp) const { std::fclose(fp); }
};
using QXFile = std::unique_ptr<FILE, FileCloser>;

inline QXFile openForReading(const char* path) { return QXFile(path ? std::fopen(path, "re") : nullptr); }

// The value of an environment variable (the environment's own text), or null.
inline const char* envValue(const char* name) {
  QXProxyInstance_t* app = qxCurrentInstance();
  const char* value = nullptr;
  if (qxlb_get_env_var_value(&value, name, nullptr, 0, app ? app->control_pool : nullptr) != 0) return nullptr;
  return value;
}

inline void cutAtLineEnd(char* line) {
  char* end = std::strchr(line, '\r');
  if (!end) end = std::strchr(line, '\n');
  if (end) *end = 0;
}

void defaultServerNameToHostName(QXProxyInstance_t* app);
// A protocol list from the environment or the settings file (left unchanged).
void applyProtocolList(QXProxyInstance_t* app, const char* list);
void activateListedProtocol(QXProxyInstance_t* app);
// Parses and resolves `definitions` into the list while it is absent or empty.
bool fillTagList(QXProxyInstance_t* app, apr_hash_t** list, const char* definitions);
void storeTagJson(char** target, apr_hash_t* list, int adddefaulttags);
// The configured proxy mode (the environment's or the settings file's).
void applyProxyMode(QXProxyInstance_t* app, const char* value);
// The transport to the proxy (the environment's or the settings file's): TCP, WS or WSS.
void applyProxyProtocol(QXProxyInstance_t* app, const char* value);
