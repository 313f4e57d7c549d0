#include "daemon/src/module_dir/registry_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {
namespace {

constexpr char kTemporarySuffix[] = ".tmp";
constexpr mode_t kStateFileMode = 0600;  // the registry is the daemon's alone

Status failure(const std::string& step, const std::string& path, int errnum) {
  return Status::Error(step + " " + path + ": " + os_error_text(errnum), errnum);
}

// Writes `bytes` over the file from its start and cuts it to their length.
bool overwrite(int fd, std::span<const uint8_t> bytes) {
  off_t at = 0;
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    at += n;
  }
  return ::ftruncate(fd, at) == 0;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// The new bytes go into the temporary, which is then exchanged with the
// file: the old file becomes the next temporary, written over in place.
// Replacing the file instead would free the old file's blocks at every
// write, and a file system that discards freed blocks waits for the disk
// right there (milliseconds per message). Names are taken relative to the
// directory, opened once per write.
Status write_file_atomically(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string temporary = path + kTemporarySuffix;
  const std::string name = name_of(path);
  const std::string temporary_name = name + kTemporarySuffix;
  UniqueFd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failure("open", directory_of(path), errno);
  {
    UniqueFd fd(::openat(dir.get(), temporary_name.c_str(),
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kStateFileMode));
    if (!fd.valid()) return failure("open", temporary, errno);
    if (!overwrite(fd.get(), bytes)) return failure("write", temporary, errno);
  }
  if (::renameat2(dir.get(), temporary_name.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) == 0)
    return Status::OK();
  // No file yet to exchange with, or a file system that cannot exchange.
  if (::renameat(dir.get(), temporary_name.c_str(), dir.get(), name.c_str()) != 0)
    return failure("rename", temporary, errno);
  return Status::OK();
}

Result<std::optional<std::vector<uint8_t>>> read_state_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::vector<uint8_t>>();
    return failure("open", path, errno);
  }
  std::vector<uint8_t> bytes;
  if (Status error = read_to_end(fd.get(), &bytes); !error.ok())
    return failure("read", path, error.code());
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

Status set_aside(const std::string& path, const std::string& suffix) {
  if (::rename(path.c_str(), (path + suffix).c_str()) != 0) return failure("rename", path, errno);
  return Status::OK();
}

}  // namespace tarvex
