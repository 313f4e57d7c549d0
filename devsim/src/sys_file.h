// File access for the driver model's own sandbox files (state, journal,
// sysfs, images). It goes straight to the kernel with syscall(2): the model
// runs inside interposed entries, so it must neither re-enter them nor pass
// through a sanitizer's interceptors in an instrumented host process.
#ifndef TARVEX_DEVSIM_SYS_FILE_H_
#define TARVEX_DEVSIM_SYS_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::devsim {

// Owner of one descriptor, closed exactly once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close_now();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_now(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void close_now();
  int fd_ = -1;
};

Fd open_file(const std::string& path, int flags, mode_t mode = 0644);
bool stat_path(const std::string& path, struct stat& st);
bool stat_fd(int fd, struct stat& st);

// The whole file; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& out);
// Replaces the file's contents by writing a temporary beside it and renaming
// it over, so a concurrent reader sees the old or the new text, never half.
bool write_file_atomic(const std::string& path, std::string_view bytes);
bool append_file(const std::string& path, std::string_view bytes);
// Exactly `len` bytes from `offset`; false when the file is shorter.
bool read_at(const std::string& path, std::uint64_t offset, std::size_t len,
             std::vector<std::uint8_t>& out);
bool write_at(int fd, std::uint64_t offset, const void* data, std::size_t len);
bool truncate_fd(int fd, std::uint64_t size);

// mkdir -p; true when the directory exists afterwards.
bool make_dirs(const std::string& path);
// Names in a directory except "." and "..".
std::vector<std::string> list_dir(const std::string& path);
// rm -rf; a missing path is not an error.
void remove_tree(const std::string& path);
void remove_file(const std::string& path);

// An exclusive flock held for the owner's lifetime; none for an empty path.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  bool held() const { return fd_.valid(); }

 private:
  Fd fd_;
};

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_SYS_FILE_H_
