#include "QXPrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

bool qxIsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

QXDirHandle& QXDirHandle::operator=(QXDirHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

QXDirHandle::~QXDirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

QXDirHandle qxOpenDir(const char* path) {
  if (!path || !*path) return QXDirHandle();
  return QXDirHandle(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

QXDirHandle qxOpenPrivateSubdir(const QXDirHandle& parent, const char* name, bool create) {
  if (!parent.valid() || !name || !qxIsPlainFileName(name)) return QXDirHandle();
  if (create && ::mkdirat(parent.fd(), name, 0700) != 0 && errno != EEXIST) return QXDirHandle();
  QXDirHandle dir(::openat(parent.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!dir.valid() || ::fstat(dir.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH))
    return QXDirHandle();
  return dir;
}

QXDirHandle qxOpenOwnedSubdir(const QXDirHandle& parent, const char* name, bool create, bool* refused) {
  if (refused) *refused = false;
  if (!parent.valid() || !name || !qxIsPlainFileName(name)) return QXDirHandle();
  if (create && ::mkdirat(parent.fd(), name, 0700) != 0 && errno != EEXIST) return QXDirHandle();
  QXDirHandle dir(::openat(parent.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (refused) *refused = errno != ENOENT;
    return dir;
  }
  struct stat st{};
  if (::fstat(dir.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    if (refused) *refused = true;
    return QXDirHandle();
  }
  return dir;
}

bool qxWriteFileReplacing(const QXDirHandle& dir, const char* name, const char* data, size_t len, mode_t mode) {
  if (!dir.valid() || !name || !qxIsPlainFileName(name) || (!data && len > 0)) return false;
  static std::atomic<unsigned> serial{0};
  char temp[320];
  int n = std::snprintf(temp, sizeof temp, ".%s.%d.%u.tmp", name, static_cast<int>(::getpid()), serial.fetch_add(1));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof temp) return false;
  int fd = ::openat(dir.fd(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;  // the umask does not narrow what the reader needs
  for (size_t done = 0; ok && done < len;) {
    ssize_t w = ::write(fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::renameat(dir.fd(), temp, dir.fd(), name) == 0;
  if (!ok) ::unlinkat(dir.fd(), temp, 0);
  return ok;
}
