/*
 * Measures and reads files through a raw descriptor. seek_length finds the size by moving to the
 * end and back, and file_len_line turns that into a printable line. read_to_end appends data until
 * read returns 0. read_whole_file opens the path itself and turns both an open failure and a read
 * failure into nullopt.
 */
#include "daemon/src/lib/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/src/lib/unique_fd.h"

namespace tarvex {

Result<uint64_t> seek_length(int fd) {
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return Status::FromErrno(errno);
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return Status::FromErrno(errno);
  // The offset is put back only when it moved; when it is already at the end, for example at 100
  // in a 100-byte file, the third lseek is skipped.
  if (end != here && ::lseek(fd, here, SEEK_SET) < 0) return Status::FromErrno(errno);
  return static_cast<uint64_t>(end);
}

std::string file_len_line(const std::string& path, int fd) {
  Result<uint64_t> len = seek_length(fd);
  std::string text = len ? "Ok(" + std::to_string(*len) + ")" : "Err(" + len.error().message() + ")";
  return path + " file len: " + text + "\n";
}

Status read_to_end(int fd, std::vector<uint8_t>* data) {
  // Only a regular file's end offset is its size; a directory or device
  // may report anything there, so nothing is reserved for those.
  struct stat st;
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  // For a 10000-byte regular file read from offset 4000, 6000 more bytes are reserved; a failed
  // fstat or lseek only skips this reservation.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && here >= 0 && st.st_size > here)
    data->reserve(data->size() + static_cast<std::size_t>(st.st_size - here));
  uint8_t chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read cut short by a signal is retried without losing what was already appended.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno(errno);
    if (n == 0) return Status::OK();
    data->insert(data->end(), chunk, chunk + n);
  }
}

std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> bytes;
  if (!fd.valid() || !read_to_end(fd.get(), &bytes).ok()) return std::nullopt;
  return bytes;
}

}  // namespace tarvex
