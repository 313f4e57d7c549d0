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

bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Status write_file_atomically(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string temporary = path + kTemporarySuffix;
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       kStateFileMode));
    if (!fd.valid()) return failure("open", temporary, errno);
    if (!write_all(fd.get(), bytes)) return failure("write", temporary, errno);
    if (::fsync(fd.get()) != 0) return failure("fsync", temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failure("rename", temporary, errno);
  // The rename itself must survive a power cut too.
  UniqueFd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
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
