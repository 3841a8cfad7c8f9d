// Files that the agent writes where others might meddle: names checked to be
// one plain path component, directories opened without following links and
// refused when others may write them, files written to a temporary name and
// renamed into place, so a reader sees the old text or the new one whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

// One path component of letters, digits, '.', '_' and '-', and neither "." nor "..".
bool qxIsPlainFileName(std::string_view name);

// A directory descriptor that closes itself.
class QXDirHandle {
 public:
  QXDirHandle() = default;
  explicit QXDirHandle(int fd) : fd_(fd) {}
  QXDirHandle(QXDirHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  QXDirHandle& operator=(QXDirHandle&& o) noexcept;
  QXDirHandle(const QXDirHandle&) = delete;
  QXDirHandle& operator=(const QXDirHandle&) = delete;
  ~QXDirHandle();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens the directory `path` (a symbolic link to it is followed: it is the agent's own home).
QXDirHandle qxOpenDir(const char* path);
// Opens `name` under `parent`, made with mode 0700 when `create` and it is missing. Invalid when
// the name is not plain, or the directory is a symbolic link, not a directory, or writable by others.
QXDirHandle qxOpenPrivateSubdir(const QXDirHandle& parent, const char* name, bool create);
// As qxOpenPrivateSubdir, for a folder that holds what only this user may read: it must also be
// owned by the effective user and writable by no group. `refused`, when given, tells a folder that
// is there and fails these checks (a link included) from one that is missing.
QXDirHandle qxOpenOwnedSubdir(const QXDirHandle& parent, const char* name, bool create, bool* refused = nullptr);
// Writes `len` bytes as `name` in the directory with `mode`, through a temporary file renamed
// into place; an existing link of that name is replaced, never followed. False when not written.
bool qxWriteFileReplacing(const QXDirHandle& dir, const char* name, const char* data, size_t len, mode_t mode);
