#include "cli/src/held_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex {
namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

Result<HeldFile> HeldFile::open(const std::string& path) {
  HeldFile file;
  file.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.fd_.valid() || ::fstat(file.fd_.get(), &file.at_open_) != 0) return Status::FromErrno(errno);
  file.path_ = path;
  return file;
}

std::optional<std::string> HeldFile::change() const {
  struct stat now;
  if (::fstat(fd_.get(), &now) != 0) return "it cannot be examined: " + os_error_text(errno);
  if (now.st_size != at_open_.st_size)
    return std::to_string(at_open_.st_size) + " bytes when checked, " + std::to_string(now.st_size) + " now";
  // Not the change time: a rename over the path unlinks the held file,
  // which moves its change time though its contents stay as checked.
  if (!same_time(now.st_mtim, at_open_.st_mtim))
    return "changed in place, still " + std::to_string(now.st_size) + " bytes";
  return std::nullopt;
}

Status HeldFile::rewind() const {
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return Status::FromErrno(errno);
  return Status::OK();
}

}  // namespace tarvex
