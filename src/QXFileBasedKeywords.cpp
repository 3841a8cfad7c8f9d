#include "QXFileBasedKeywords.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

constexpr size_t kMaxDirPath = 8000;
// Directories of the agent are never world-writable.
constexpr mode_t kDirMode = 0755;

static bool makeOne(const char* dir) {
  if (mkdir(dir, kDirMode) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "mkdir_ex: cannot create %s: %s\n", dir, std::strerror(errno));
  return false;
}

int mkdir_ex(const char* path) {
  if (!path) return 0;
  size_t len = std::strlen(path);
  if (len == 0 || len > kMaxDirPath) return 0;
  char buf[kMaxDirPath + 1];
  std::memcpy(buf, path, len + 1);
  for (size_t i = 1; i < len; ++i) {
    if (buf[i] != '/') continue;
    buf[i] = 0;
    if (!makeOne(buf)) return 0;
    buf[i] = '/';
  }
  return makeOne(buf) ? 1 : 0;
}
