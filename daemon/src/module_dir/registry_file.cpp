/*
 * Opens the state directory once and keeps its descriptor. The directory is refused when it is a
 * link, is not a directory, is owned by someone other than the effective uid, or is writable by
 * group or others. read, write, rename and remove then reach files only through names relative to
 * that descriptor. read fstats the file it has already opened and refuses it unless it is a
 * regular, trusted file within the size limit, then checks the size again after reading. write
 * builds a fresh temporary, writes all of it, closes it and renames it over the name, and removes
 * the temporary on any failure.
 */
#include "daemon/src/module_dir/registry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {
namespace {

// The temporary is the file's name with this suffix added: "f" becomes "f.tmp".
constexpr char kTemporarySuffix[] = ".tmp";
constexpr mode_t kStateFileMode = 0600;
// O_NOFOLLOW makes an open fail with ELOOP on a final symbolic link. O_NONBLOCK keeps the open of
// a FIFO from waiting for its other end. O_CLOEXEC keeps the descriptor out of executed children.
constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Builds "<step> <path>: <os error>" and keeps errnum as the status code.
Status failure(const std::string& step, const std::string& path, int errnum) {
  return Status::Error(step + " " + path + ": " + os_error_text(errnum), errnum);
}

// Why `st` may not hold the daemon's state, or nullopt.
std::optional<std::string> untrusted(const struct stat& st) {
  // Ownership is checked before mode, so a foreign-owned, writable directory reports its owner.
  // open relies on that order to pick the fix text.
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string("writable by group or others");
  return std::nullopt;
}

// What sits at `path` instead of a directory, when it is not one.
std::optional<std::string> not_a_directory(const std::string& path) {
  struct stat st{};
  // Uses lstat so that a link is reported as a link. When lstat fails, nothing is reported and
  // open falls back to its "cannot be opened" message.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return std::string("a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("not a directory");
  return std::nullopt;
}

Status refused_dir(const std::string& path, const std::string& what, const std::string& fix) {
  return Status::Error("state directory " + path + " refused: " + what + "; fix: " + fix +
                       ", then start the daemon again");
}

// Retries after EINTR and moves past partial writes. A write that returns 0 sets errno to EIO so
// that the caller's errno names a real error. An empty span returns true without writing.
bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::optional<StateDir>> StateDir::open(const std::string& path, bool create) {
  const int flags = O_RDONLY | O_DIRECTORY | kNoFollow;
  UniqueFd fd(::open(path.c_str(), flags));
  bool made = false;
  // Only ENOENT leads to mkdir. EEXIST is tolerated, and the directory is then opened and checked
  // like any existing one.
  if (!fd.valid() && errno == ENOENT) {
    if (!create) return std::optional<StateDir>();
    if (::mkdir(path.c_str(), kStateDirMode) != 0 && errno != EEXIST)
      return refused_dir(path, "it cannot be made (" + os_error_text(errno) + ")",
                         "make its parent directory");
    made = true;
    fd.reset(::open(path.c_str(), flags));
  }
  if (!fd.valid()) {
    // Saved first, because the lstat inside not_a_directory may overwrite errno.
    const int errnum = errno;
    if (std::optional<std::string> what = not_a_directory(path))
      return refused_dir(path, *what, "remove it; the daemon makes the directory itself");
    return refused_dir(path, "it cannot be opened (" + os_error_text(errnum) + ")",
                       "make it a directory the daemon's user can read");
  }
  struct stat st{};
  // fstat on the open descriptor checks the very directory that will be held, not whatever the
  // path names by now.
  if (::fstat(fd.get(), &st) != 0) return failure("stat", path, errno);
  if (std::optional<std::string> what = untrusted(st)) {
    // A foreign owner gets "remove it (or chown <euid> it)"; as root this reads "chown 0". A
    // writable mode gets "chmod go-w <path>".
    const std::string fix = st.st_uid != ::geteuid()
                                ? "remove it (or chown " + std::to_string(::geteuid()) + " it)"
                                : "chmod go-w " + path;
    return refused_dir(path, *what, fix);
  }
  // mkdir's mode was cut by the umask: set the one the directory must have.
  if (made && ::fchmod(fd.get(), kStateDirMode) != 0) return failure("chmod", path, errno);
  return std::optional<StateDir>(StateDir(path, std::move(fd)));
}

Result<std::optional<std::vector<uint8_t>>> StateDir::read(const std::string& name,
                                                           uint64_t max_size) const {
  const std::string path = path_of(name);
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | kNoFollow));
  if (!fd.valid()) {
    // A missing file is not an error, only nullopt. ELOOP means the name is a symbolic link.
    if (errno == ENOENT) return std::optional<std::vector<uint8_t>>();
    if (errno == ELOOP) return Status::Error("a symbolic link", ELOOP);
    return failure("open", path, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failure("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("not a regular file");
  if (std::optional<std::string> what = untrusted(st)) return Status::Error(*what);
  // Checked before reading: with a limit of 100, a 101-byte file is refused and a 100-byte file is
  // read. A sparse 512 MiB file is refused unread.
  if (static_cast<uint64_t>(st.st_size) > max_size)
    return Status::Error("too large (" + std::to_string(st.st_size) + " bytes)");
  std::vector<uint8_t> bytes;
  if (Status error = read_to_end(fd.get(), &bytes); !error.ok())
    return failure("read", path, error.code());
  // Grown since the check: no registry is that large either.
  if (bytes.size() > max_size)
    return Status::Error("too large (" + std::to_string(bytes.size()) + " bytes)");
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

Status StateDir::write(const std::string& name, std::span<const uint8_t> bytes) const {
  const std::string temporary = name + kTemporarySuffix;
  // Clears any leftover under the temporary's name so that O_EXCL can create the file fresh. If a
  // link or FIFO appears there again, the open fails rather than writing through it.
  remove(temporary);
  UniqueFd fd(::openat(fd_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoFollow,
                       kStateFileMode));
  if (!fd.valid()) return failure("open", path_of(temporary), errno);
  Status written = Status::OK();
  // close takes the released descriptor so that UniqueFd does not close it a second time, and
  // close's own error is reported.
  if (!write_all(fd.get(), bytes))
    written = failure("write", path_of(temporary), errno);
  else if (::close(fd.release()) != 0)
    written = failure("close", path_of(temporary), errno);
  else if (::renameat(fd_.get(), temporary.c_str(), fd_.get(), name.c_str()) != 0)
    written = failure("rename", path_of(temporary), errno);
  // Only failures remove the temporary; after a successful rename the temporary's name no longer
  // exists.
  if (!written.ok()) remove(temporary);
  return written;
}

Status StateDir::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0)
    return failure("rename", path_of(from), errno);
  return Status::OK();
}

// Errors are ignored, a missing name included. With flags 0, unlinkat does not remove a directory.
void StateDir::remove(const std::string& name) const { ::unlinkat(fd_.get(), name.c_str(), 0); }

}  // namespace tarvex
