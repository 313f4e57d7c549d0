#include "cli/src/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "daemon/src/lib/error_chain.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {
namespace {

constexpr char kUsageHead[] = "Usage: [COMMAND | --help | --version] \nAvailable commands:\n";
constexpr char kUsageCommands[] =
    "start [--pconf xx --gconf xx --bin xx --vaddr xx] \n"
    "start [--type linux --pconf xx --gconf xx --kernel xx --dtb xx\n"
    "       --initrd xx --cmd \"xx\"]\n"
    "stop [--id/--name]\n"
    "stats [--id/--name]\n"
    "runningstate [--id/--name]\n"
    "display\n"
    "debug [-e/--enable 1/0]\n";

// Length of an open file by seeking to its end and back, leaving the offset
// where it was. On failure returns nullopt with errno set by lseek.
std::optional<uint64_t> seek_length(int fd) {
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return std::nullopt;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  if (end != here && ::lseek(fd, here, SEEK_SET) < 0) return std::nullopt;
  return static_cast<uint64_t>(end);
}

int digit_value(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v;
}

// Digits of `base` after one optional '+'; nullopt when empty, on a bad
// digit or when the value exceeds `max`.
std::optional<uint64_t> parse_digits(std::string_view text, unsigned base, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    if (value > (max - static_cast<uint64_t>(d)) / base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
  }
  return value;
}

}  // namespace

std::optional<std::string> get_arg_value(const ArgMap& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  return it->second;
}

FileBuf FileBuf::read_file(const std::string& path, int* error) {
  *error = 0;
  FileBuf buf;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = errno;
    return buf;
  }
  std::optional<uint64_t> len = seek_length(fd.get());
  if (len) {
    out(path + " file len: Ok(" + std::to_string(*len) + ")\n");
  } else {
    out(path + " file len: Err(" + error_text(errno) + ")\n");
  }
  // Only a regular file's end offset is its size; a directory or device
  // may report anything there, so nothing is reserved for those.
  struct stat st;
  off_t here = ::lseek(fd.get(), 0, SEEK_CUR);
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && here >= 0 && st.st_size > here)
    buf.data.reserve(static_cast<std::size_t>(st.st_size - here));
  uint8_t chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return FileBuf{};
    }
    if (n == 0) break;
    buf.data.insert(buf.data.end(), chunk, chunk + n);
  }
  return buf;
}

std::optional<uint64_t> get_file_len(const std::string& path, int* error) {
  *error = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = errno;
    return std::nullopt;
  }
  std::optional<uint64_t> len = seek_length(fd.get());
  if (!len) *error = errno;
  return len;
}

void help() {
  out(kUsageHead);
  out(kUsageCommands);
}

std::optional<uint32_t> parse_u32_dec(const std::string& text) {
  auto v = parse_digits(text, 10, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint64_t> parse_u64_dec(const std::string& text) {
  return parse_digits(text, 10, std::numeric_limits<uint64_t>::max());
}

std::optional<uint64_t> parse_u64_hex_0x(const std::string& text) {
  std::string_view view(text);
  if (!view.starts_with("0x")) return std::nullopt;
  return parse_digits(view.substr(2), 16, std::numeric_limits<uint64_t>::max());
}

std::string error_text(int errnum) { return os_error_text(errnum); }

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace tarvex
