// Every name is taken relative to one descriptor of the target's directory,
// so the directory cannot be swapped between steps. Temporary names carry
// 64 random bits and are only ever made by calls that fail on an existing
// name (linkat, O_EXCL), so a name planted in advance, link or not, costs a
// retry and is never written through.
#include "daemon/src/lib/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemon/src/lib/unique_fd.h"

namespace tarvex {
namespace {

// Planted names cost one try each; this many in a row is not chance.
constexpr int kNameTries = 16;

struct Target {
  std::string path, dir, base;
};

Target split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {path, ".", path};
  return {path, slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

uint64_t random_bits() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  // Without the kernel's generator the name is guessable, which O_EXCL
  // turns into a retry rather than a redirected write.
  static uint64_t counter = 0;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(::getpid()) ^ (++counter << 44);
}

std::string temporary_name(const Target& t) {
  char bits[17];
  std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(random_bits()));
  return "." + t.base + "." + bits + ".tmp";
}

Status os_failure(int errnum, const std::string& what) { return Status::FromErrno(errnum).context(what); }

Status write_all(int fd, std::span<const uint8_t> bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno(errno);
    done += static_cast<std::size_t>(n);
  }
  return Status::OK();
}

// Contents, permission bits and the sync, on a file no other name reaches.
Status fill(int fd, const Target& t, std::span<const uint8_t> bytes, mode_t mode, ModeRule rule) {
  if (Status s = write_all(fd, bytes); !s.ok()) return std::move(s).context("cannot write " + t.path);
  if (rule == ModeRule::kExact && ::fchmod(fd, mode) != 0) return os_failure(errno, "cannot write " + t.path);
  if (::fsync(fd) != 0) return os_failure(errno, "cannot write " + t.path);
  return Status::OK();
}

// Renames the complete temporary `name` over the target; removes it when
// that fails.
Status replace(int dir_fd, const std::string& name, const Target& t) {
  if (::renameat(dir_fd, name.c_str(), dir_fd, t.base.c_str()) != 0) {
    Status error = os_failure(errno, "cannot replace " + t.path);
    ::unlinkat(dir_fd, name.c_str(), 0);
    return error;
  }
  // Some file systems cannot sync a directory at all (EINVAL); the rename
  // is then as durable as they make it.
  if (::fsync(dir_fd) != 0 && errno != EINVAL) return os_failure(errno, "wrote " + t.path + " but cannot sync " + t.dir);
  return Status::OK();
}

// Gives the unnamed file `fd` a fresh name in the directory: directly where
// the caller may (CAP_DAC_READ_SEARCH), else through /proc. False with
// errno set when neither works.
bool link_unnamed(int fd, int dir_fd, const Target& t, std::string* name) {
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  for (int i = 0; i < kNameTries; ++i) {
    *name = temporary_name(t);
    if (::linkat(fd, "", dir_fd, name->c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) continue;
    if (::linkat(AT_FDCWD, proc_path, dir_fd, name->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// The errors with which a file system or kernel says it makes no unnamed
// files (or the link step cannot be done), where the named way may work.
bool unnamed_unsupported(int errnum) {
  return errnum == EOPNOTSUPP || errnum == EISDIR || errnum == EINVAL || errnum == ENOENT || errnum == EPERM ||
         errnum == ENOSYS;
}

Status write_named(int dir_fd, const Target& t, std::span<const uint8_t> bytes, mode_t mode, ModeRule rule) {
  std::string name;
  UniqueFd fd;
  for (int i = 0; i < kNameTries && !fd.valid(); ++i) {
    name = temporary_name(t);
    fd.reset(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return os_failure(errno, "cannot create a temporary file in " + t.dir);
  if (Status s = fill(fd.get(), t, bytes, mode, rule); !s.ok()) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    return s;
  }
  return replace(dir_fd, name, t);
}

Result<UniqueFd> open_dir(const Target& t) {
  UniqueFd dir(::open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return os_failure(errno, "cannot open directory " + t.dir);
  return dir;
}

}  // namespace

Status write_file_atomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode, ModeRule rule) {
  const Target t = split(path);
  auto dir = open_dir(t);
  if (!dir) return dir.status();
  UniqueFd fd(::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.valid()) {
    if (!unnamed_unsupported(errno)) return os_failure(errno, "cannot create a temporary file in " + t.dir);
    return write_named(dir->get(), t, bytes, mode, rule);
  }
  // Until it is linked the file has no name: failing here leaves nothing.
  if (Status s = fill(fd.get(), t, bytes, mode, rule); !s.ok()) return s;
  std::string name;
  if (!link_unnamed(fd.get(), dir->get(), t, &name)) {
    if (!unnamed_unsupported(errno)) return os_failure(errno, "cannot create a temporary file in " + t.dir);
    return write_named(dir->get(), t, bytes, mode, rule);
  }
  return replace(dir->get(), name, t);
}

Status write_file_atomically_named(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                                   ModeRule rule) {
  const Target t = split(path);
  auto dir = open_dir(t);
  if (!dir) return dir.status();
  return write_named(dir->get(), t, bytes, mode, rule);
}

}  // namespace tarvex
