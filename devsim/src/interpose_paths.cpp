// The libc entries through which the programs reach their fixed paths. Each
// wrapper sends its path through redirect() and calls the next definition
// (libc, or a sanitizer's interceptor in front of it) with the result. Entries
// with a directory descriptor only rewrite absolute paths, which ignore it.
#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <algorithm>

#include "devsim/src/driver.h"
#include "devsim/src/next_symbol.h"
#include "devsim/src/redirect.h"

using tarvex::devsim::PathBuffer;
using tarvex::devsim::redirect;

// Old stat entry points, kept by glibc for programs linked before 2.33;
// their layout version argument matches the kernel's struct stat here.
extern "C" {
int __xstat(int ver, const char* path, struct stat* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags);
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
char* __realpath_chk(const char* path, char* resolved, size_t resolved_len);
ssize_t __readlink_chk(const char* path, char* buf, size_t len, size_t buf_len);
}

namespace {

template <typename R>
R failure() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

// Calls next `name` with the path argument(s) redirected; fails with the
// redirect's errno, or ENOSYS when libc lacks the entry.
#define DEVSIM_CALL(name, ...)                                     \
  do {                                                             \
    auto next = DEVSIM_NEXT(name);                                 \
    if (!next) {                                                   \
      errno = ENOSYS;                                              \
      return failure<decltype(next(__VA_ARGS__))>();               \
    }                                                              \
    return next(__VA_ARGS__);                                      \
  } while (0)

#define DEVSIM_REDIRECT(var, path, ret) \
  PathBuffer var##_buffer;              \
  const char* var = path;               \
  if (!redirect(var, var##_buffer)) return failure<ret>()

// An entry whose parameter `path` is the path: redirect it (as `p`) and
// call the next definition of `target` with `args`.
#define DEVSIM_PATH_ENTRY_AS(ret, name, target, params, ...) \
  ret name params {                                          \
    DEVSIM_REDIRECT(p, path, ret);                           \
    DEVSIM_CALL(target, __VA_ARGS__);                        \
  }

// The same, calling the next definition of `name` itself.
#define DEVSIM_PATH_ENTRY(ret, name, params, ...) DEVSIM_PATH_ENTRY_AS(ret, name, name, params, __VA_ARGS__)

// The driver's node is a character device; the sandbox keeps a regular
// file in its place. A successful stat of it reports the kind the driver's
// node has, so that a program judging the node sees what it would see on
// a board; permissions and owner stay the file's, for tests to vary.
template <typename Mode>
void as_device_node(const char* redirected, Mode& mode) {
  PathBuffer device;
  if (!tarvex::devsim::sandbox_root() || !tarvex::devsim::sandbox_path("/dev/tarvex", device)) return;
  if (std::strcmp(redirected, device.text) == 0 && S_ISREG(mode))
    mode = static_cast<Mode>((mode & ~S_IFMT) | S_IFCHR);
}

// A stat entry: as DEVSIM_PATH_ENTRY, then the device node's kind.
#define DEVSIM_STAT_ENTRY(ret, name, params, mode, ...) \
  ret name params {                                      \
    DEVSIM_REDIRECT(p, path, ret);                       \
    auto next = DEVSIM_NEXT(name);                       \
    if (!next) {                                         \
      errno = ENOSYS;                                    \
      return -1;                                         \
    }                                                    \
    const ret result = next(__VA_ARGS__);                \
    if (result == 0) as_device_node(p, mode);            \
    return result;                                       \
  }

// A file being made in the daemon's state directory: the driver model may
// refuse it (a full /run). `path` is already redirected; a relative one is
// taken from `dirfd`'s directory.
int state_file_fault(int dirfd, const char* path, int flags) {
  if (!(flags & O_CREAT) || !path || !tarvex::devsim::sandbox_root()) return 0;
  PathBuffer prefix;
  if (!tarvex::devsim::sandbox_path("/run/tarvex/", prefix)) return 0;
  PathBuffer full;
  if (path[0] == '/') {
    if (std::strlen(path) >= sizeof full.text) return 0;
    std::strcpy(full.text, path);
  } else {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = -1;
    if (dirfd != AT_FDCWD)
      n = ::readlink(link, full.text, sizeof full.text - 1);
    else if (::getcwd(full.text, sizeof full.text))
      n = static_cast<ssize_t>(std::strlen(full.text));
    if (n < 0 || static_cast<std::size_t>(n) + 1 >= sizeof full.text) return 0;
    full.text[n] = '/';
    full.text[n + 1] = '\0';
  }
  if (std::strncmp(full.text, prefix.text, std::strlen(prefix.text)) != 0) return 0;
  return tarvex::devsim::driver_state_file_error();
}

#define DEVSIM_STATE_FILE_FAULT(dirfd, path, flags)       \
  if (int error = state_file_fault(dirfd, path, flags)) { \
    errno = error;                                        \
    return -1;                                            \
  }

bool takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// The open family's optional third argument, present only when the flags
// ask to create a file.
#define DEVSIM_OPEN_MODE(flags, mode)               \
  mode_t mode = 0;                                  \
  if (takes_mode(flags)) {                          \
    va_list ap;                                     \
    va_start(ap, flags);                            \
    mode = static_cast<mode_t>(va_arg(ap, int));    \
    va_end(ap);                                     \
  }

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int open(const char* path, int flags, ...) {
  DEVSIM_OPEN_MODE(flags, mode);
  DEVSIM_REDIRECT(p, path, int);
  DEVSIM_STATE_FILE_FAULT(AT_FDCWD, p, flags);
  DEVSIM_CALL(open, p, flags, mode);
}

int open64(const char* path, int flags, ...) {
  DEVSIM_OPEN_MODE(flags, mode);
  DEVSIM_REDIRECT(p, path, int);
  DEVSIM_STATE_FILE_FAULT(AT_FDCWD, p, flags);
  DEVSIM_CALL(open64, p, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  DEVSIM_OPEN_MODE(flags, mode);
  DEVSIM_REDIRECT(p, path, int);
  DEVSIM_STATE_FILE_FAULT(dirfd, p, flags);
  DEVSIM_CALL(openat, dirfd, p, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  DEVSIM_OPEN_MODE(flags, mode);
  DEVSIM_REDIRECT(p, path, int);
  DEVSIM_STATE_FILE_FAULT(dirfd, p, flags);
  DEVSIM_CALL(openat64, dirfd, p, flags, mode);
}

DEVSIM_PATH_ENTRY(int, __open_2, (const char* path, int flags), p, flags)
DEVSIM_PATH_ENTRY(int, __open64_2, (const char* path, int flags), p, flags)
DEVSIM_PATH_ENTRY(int, __openat_2, (int dirfd, const char* path, int flags), dirfd, p, flags)
DEVSIM_PATH_ENTRY(int, __openat64_2, (int dirfd, const char* path, int flags), dirfd, p, flags)
DEVSIM_PATH_ENTRY(int, creat, (const char* path, mode_t mode), p, mode)
DEVSIM_PATH_ENTRY(int, creat64, (const char* path, mode_t mode), p, mode)
DEVSIM_PATH_ENTRY(FILE*, fopen, (const char* path, const char* mode), p, mode)
DEVSIM_PATH_ENTRY(FILE*, fopen64, (const char* path, const char* mode), p, mode)
DEVSIM_PATH_ENTRY(DIR*, opendir, (const char* path), p)
DEVSIM_STAT_ENTRY(int, stat, (const char* path, struct stat* buf), buf->st_mode, p, buf)
DEVSIM_STAT_ENTRY(int, stat64, (const char* path, struct stat64* buf), buf->st_mode, p, buf)
DEVSIM_STAT_ENTRY(int, lstat, (const char* path, struct stat* buf), buf->st_mode, p, buf)
DEVSIM_STAT_ENTRY(int, lstat64, (const char* path, struct stat64* buf), buf->st_mode, p, buf)
DEVSIM_STAT_ENTRY(int, fstatat, (int dirfd, const char* path, struct stat* buf, int flags), buf->st_mode, dirfd, p, buf, flags)
DEVSIM_STAT_ENTRY(int, fstatat64, (int dirfd, const char* path, struct stat64* buf, int flags), buf->st_mode, dirfd, p, buf, flags)
// newfstatat is the kernel's name; glibc does not export it, but a program
// built against another libc might reference it.
DEVSIM_PATH_ENTRY_AS(int, newfstatat, fstatat, (int dirfd, const char* path, struct stat* buf, int flags), dirfd, p, buf, flags)
DEVSIM_STAT_ENTRY(int, statx, (int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf), buf->stx_mode, dirfd, p, flags, mask, buf)

DEVSIM_PATH_ENTRY_AS(int, __xstat, stat, (int, const char* path, struct stat* buf), p, buf)
DEVSIM_PATH_ENTRY_AS(int, __lxstat, lstat, (int, const char* path, struct stat* buf), p, buf)
DEVSIM_PATH_ENTRY_AS(int, __fxstatat, fstatat, (int, int dirfd, const char* path, struct stat* buf, int flags), dirfd, p, buf, flags)
DEVSIM_PATH_ENTRY_AS(int, __xstat64, stat64, (int, const char* path, struct stat64* buf), p, buf)
DEVSIM_PATH_ENTRY_AS(int, __lxstat64, lstat64, (int, const char* path, struct stat64* buf), p, buf)
DEVSIM_PATH_ENTRY_AS(int, __fxstatat64, fstatat64, (int, int dirfd, const char* path, struct stat64* buf, int flags), dirfd, p, buf, flags)

DEVSIM_PATH_ENTRY(int, access, (const char* path, int mode), p, mode)
DEVSIM_PATH_ENTRY(int, faccessat, (int dirfd, const char* path, int mode, int flags), dirfd, p, mode, flags)
DEVSIM_PATH_ENTRY(int, mkdir, (const char* path, mode_t mode), p, mode)
DEVSIM_PATH_ENTRY(int, mkdirat, (int dirfd, const char* path, mode_t mode), dirfd, p, mode)
DEVSIM_PATH_ENTRY(int, chdir, (const char* path), p)
DEVSIM_PATH_ENTRY(int, chmod, (const char* path, mode_t mode), p, mode)
DEVSIM_PATH_ENTRY(int, fchmodat, (int dirfd, const char* path, mode_t mode, int flags), dirfd, p, mode, flags)
DEVSIM_PATH_ENTRY(int, unlink, (const char* path), p)
DEVSIM_PATH_ENTRY(int, unlinkat, (int dirfd, const char* path, int flags), dirfd, p, flags)
DEVSIM_PATH_ENTRY(int, rmdir, (const char* path), p)
// glibc's remove() reaches unlink and rmdir internally, past any wrapper.
DEVSIM_PATH_ENTRY(int, remove, (const char* path), p)
int rename(const char* from, const char* to) {
  DEVSIM_REDIRECT(f, from, int);
  DEVSIM_REDIRECT(t, to, int);
  DEVSIM_CALL(rename, f, t);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  DEVSIM_REDIRECT(f, from, int);
  DEVSIM_REDIRECT(t, to, int);
  DEVSIM_CALL(renameat, from_dir, f, to_dir, t);
}
DEVSIM_PATH_ENTRY(ssize_t, readlink, (const char* path, char* buf, size_t len), p, buf, len)
DEVSIM_PATH_ENTRY(ssize_t, __readlink_chk, (const char* path, char* buf, size_t len, size_t buf_len), p, buf, len, buf_len)
DEVSIM_PATH_ENTRY(char*, realpath, (const char* path, char* resolved), p, resolved)
DEVSIM_PATH_ENTRY(char*, __realpath_chk, (const char* path, char* resolved, size_t resolved_len), p, resolved, resolved_len)
DEVSIM_PATH_ENTRY(int, truncate, (const char* path, off_t length), p, length)
DEVSIM_PATH_ENTRY(int, truncate64, (const char* path, off64_t length), p, length)

}  // extern "C"
#pragma GCC visibility pop

// Unix socket addresses: a pathname address naming a driver path is rewritten;
// abstract and unnamed addresses, and other families, pass untouched.
namespace {

struct UnixAddress {
  sockaddr_un un;
  socklen_t len;
};

// 1: rewritten into `out`; 0: pass the original; -1: failed with errno set.
int redirect_unix(const sockaddr* addr, socklen_t len, UnixAddress& out) {
  constexpr std::size_t kPathOffset = offsetof(sockaddr_un, sun_path);
  if (!addr || len <= kPathOffset || addr->sa_family != AF_UNIX) return 0;
  const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
  std::size_t path_len = std::min<std::size_t>(len - kPathOffset, sizeof un->sun_path);
  if (path_len == 0 || un->sun_path[0] == '\0') return 0;
  char path[sizeof un->sun_path + 1];
  std::memcpy(path, un->sun_path, path_len);
  path[path_len] = '\0';
  PathBuffer buffer;
  const char* target = path;
  if (!redirect(target, buffer)) return -1;
  if (target == path) return 0;
  std::size_t target_len = std::strlen(target);
  if (target_len >= sizeof out.un.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memset(&out.un, 0, sizeof out.un);
  out.un.sun_family = AF_UNIX;
  std::memcpy(out.un.sun_path, target, target_len + 1);
  out.len = static_cast<socklen_t>(kPathOffset + target_len + 1);
  return 1;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int bind(int fd, const sockaddr* addr, socklen_t len) {
  UnixAddress rewritten;
  int r = redirect_unix(addr, len, rewritten);
  if (r < 0) return -1;
  if (r > 0) DEVSIM_CALL(bind, fd, reinterpret_cast<const sockaddr*>(&rewritten.un), rewritten.len);
  DEVSIM_CALL(bind, fd, addr, len);
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
  UnixAddress rewritten;
  int r = redirect_unix(addr, len, rewritten);
  if (r < 0) return -1;
  if (r > 0)
    DEVSIM_CALL(connect, fd, reinterpret_cast<const sockaddr*>(&rewritten.un), rewritten.len);
  DEVSIM_CALL(connect, fd, addr, len);
}

}  // extern "C"
#pragma GCC visibility pop
