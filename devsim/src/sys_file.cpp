/*
 * Does the model's file work through raw Linux system calls, so no libc path entry is involved.
 * sys retries any call that fails with EINTR; Fd owns each descriptor and closes it on scope exit,
 * and open_file adds O_CLOEXEC to every open. Whole-file and positioned reads and writes loop
 * until all their bytes have moved, write_file_atomic writes a per-thread temporary and renames it
 * over the target, and make_dirs, list_dir and remove_tree walk directories with the same calls.
 */
#include "devsim/src/sys_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex::devsim {
namespace {

long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long r;
  do {
    // syscall returns -1 with errno set, so a negative result with EINTR means a signal
    // interrupted the call, and the call is repeated.
    r = ::syscall(number, a, b, c, d);
  } while (r < 0 && errno == EINTR);
  return r;
}

long path_arg(const std::string& path) { return reinterpret_cast<long>(path.c_str()); }

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    long n = sys(SYS_write, fd, reinterpret_cast<long>(bytes.data() + done),
                 static_cast<long>(bytes.size() - done));
    // A zero-byte write counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void Fd::close_now() {
  // close does not go through sys, so it is not retried on EINTR, and fd_ is reset either way.
  if (fd_ >= 0) ::syscall(SYS_close, fd_);
  fd_ = -1;
}

Fd open_file(const std::string& path, int flags, mode_t mode) {
  long fd = sys(SYS_openat, AT_FDCWD, path_arg(path), flags | O_CLOEXEC, mode);
  return Fd(fd < 0 ? -1 : static_cast<int>(fd));
}

bool stat_path(const std::string& path, struct stat& st) {
  return sys(SYS_newfstatat, AT_FDCWD, path_arg(path), reinterpret_cast<long>(&st), 0) == 0;
}

bool stat_fd(int fd, struct stat& st) {
  return sys(SYS_fstat, fd, reinterpret_cast<long>(&st)) == 0;
}

bool read_file(const std::string& path, std::string& out) {
  Fd fd = open_file(path, O_RDONLY);
  if (!fd.valid()) return false;
  out.clear();
  char buf[8192];
  for (;;) {
    long n = sys(SYS_read, fd.get(), reinterpret_cast<long>(buf), sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_file_atomic(const std::string& path, std::string_view bytes) {
  // The thread id in the temporary's name keeps concurrent writers in other threads or processes
  // off the same temporary.
  std::string temp = path + ".tmp" + std::to_string(::syscall(SYS_gettid));
  {
    Fd fd = open_file(temp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd.valid() || !write_all(fd.get(), bytes)) return false;
  }
  if (sys(SYS_renameat, AT_FDCWD, path_arg(temp), AT_FDCWD, path_arg(path)) != 0) {
    // A failed rename deletes the temporary and leaves the target as it was.
    remove_file(temp);
    return false;
  }
  return true;
}

bool append_file(const std::string& path, std::string_view bytes) {
  Fd fd = open_file(path, O_WRONLY | O_CREAT | O_APPEND);
  return fd.valid() && write_all(fd.get(), bytes);
}

bool read_at(const std::string& path, std::uint64_t offset, std::size_t len,
             std::vector<std::uint8_t>& out) {
  Fd fd = open_file(path, O_RDONLY);
  if (!fd.valid()) return false;
  // out is sized and zeroed first; after a failure it holds whatever part was read.
  out.assign(len, 0);
  std::size_t done = 0;
  while (done < len) {
    long n = sys(SYS_pread64, fd.get(), reinterpret_cast<long>(out.data() + done),
                 static_cast<long>(len - done), static_cast<long>(offset + done));
    // A zero return is end of file before len bytes, the short-file case that returns false.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_at(int fd, std::uint64_t offset, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    long n = sys(SYS_pwrite64, fd, reinterpret_cast<long>(p), static_cast<long>(len),
                 static_cast<long>(offset));
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool truncate_fd(int fd, std::uint64_t size) {
  return sys(SYS_ftruncate, fd, static_cast<long>(size)) == 0;
}

bool make_dirs(const std::string& path) {
  // Creates each prefix that ends before a '/' and then the whole path; for "/a/b" that is "/a"
  // and then "/a/b". Starting at 1 skips the root "/".
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      // EEXIST is accepted for every prefix, even a non-directory one, which the final stat then
      // rejects.
      if (sys(SYS_mkdirat, AT_FDCWD, path_arg(part), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  Fd fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) return names;
  // alignas(8) lets the dirent64 records, which the kernel packs on 8-byte boundaries, be read in
  // place.
  alignas(8) char buf[8192];
  for (;;) {
    long n = sys(SYS_getdents64, fd.get(), reinterpret_cast<long>(buf), sizeof buf);
    // An error ends the listing, which keeps the names gathered so far.
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buf + off);
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      off += entry->d_reclen;
    }
  }
  return names;
}

void remove_tree(const std::string& path) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a symlink to a directory get unlinked as a file instead of having
  // its target's contents removed.
  if (sys(SYS_newfstatat, AT_FDCWD, path_arg(path), reinterpret_cast<long>(&st),
          AT_SYMLINK_NOFOLLOW) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : list_dir(path)) remove_tree(path + "/" + name);
    sys(SYS_unlinkat, AT_FDCWD, path_arg(path), AT_REMOVEDIR);
  } else {
    remove_file(path);
  }
}

void remove_file(const std::string& path) { sys(SYS_unlinkat, AT_FDCWD, path_arg(path), 0); }

FileLock::FileLock(const std::string& path)
    : fd_(path.empty() ? Fd() : open_file(path, O_RDWR | O_CREAT)) {
  // If flock fails, the descriptor is dropped, so held() reports false.
  if (fd_.valid() && sys(SYS_flock, fd_.get(), LOCK_EX) != 0) fd_ = Fd();
}

}  // namespace tarvex::devsim
