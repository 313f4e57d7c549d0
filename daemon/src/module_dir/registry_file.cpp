#include "daemon/src/module_dir/registry_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "daemon/src/lib/error_chain.h"
#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {
namespace {

constexpr char kTemporarySuffix[] = ".tmp";
constexpr mode_t kStateFileMode = 0600;  // the registry is the daemon's alone

std::string failure(const std::string& step, const std::string& path, int errnum) {
  return step + " " + path + ": " + os_error_text(errnum);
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

}  // namespace

std::optional<std::string> write_file_atomically(const std::string& path,
                                                 std::span<const uint8_t> bytes) {
  const std::string temporary = path + kTemporarySuffix;
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       kStateFileMode));
    if (!fd.valid()) return failure("open", temporary, errno);
    if (!write_all(fd.get(), bytes)) return failure("write", temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failure("rename", temporary, errno);
  return std::nullopt;
}

StateFileRead read_state_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {StateFileRead::Outcome::Missing, {}, {}};
    return {StateFileRead::Outcome::Failed, {}, failure("open", path, errno)};
  }
  StateFileRead read{StateFileRead::Outcome::Read, {}, {}};
  if (int error = read_to_end(fd.get(), &read.bytes); error != 0)
    return {StateFileRead::Outcome::Failed, {}, failure("read", path, error)};
  return read;
}

std::optional<std::string> set_aside(const std::string& path, const std::string& suffix) {
  if (::rename(path.c_str(), (path + suffix).c_str()) != 0) return failure("rename", path, errno);
  return std::nullopt;
}

}  // namespace tarvex
