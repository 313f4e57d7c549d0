/*
 * Holds the option lookup, the file readers, the usage text and the strict number parsers. The
 * readers open the file with O_CLOEXEC into a UniqueFd, take the length line from file_len_line
 * and read to the end. They differ only in how a failure is handled: returned as a Status, ended
 * through read_file_failure, or stored by FileSnapshot until show_or_fail runs. The number parsers
 * share parse_digits.
 */
#include "cli/src/utils.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/status.h"

namespace tarvex {
namespace {

constexpr char kUsageHead[] = "Usage: [COMMAND | --help | --version] \nAvailable commands:\n";
constexpr char kUsageCommands[] =
    "start [--pconf xx --gconf xx --bin xx --vaddr xx] \n"
    "start [--type linux --pconf xx --gconf xx --kernel xx --dtb xx\n"
    "       --initrd xx --cmd \"xx\"]\n"
    "stop [--id/--name]\n"
    "disable\n"
    "stats [--id/--name]\n"
    "runningstate [--id/--name]\n"
    "display\n"
    "debug [-e/--enable 1/0]\n";

int digit_value(char c, unsigned base) {
  int v = -1;
  // Letters are digits only in base 16, so an 'a' in a decimal text gives -1 and the parse fails.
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
    // This checks value*base + d <= max without overflowing. For example, with max 4294967295 and
    // base 10, at value 429496729 a digit 6 gives (4294967295-6)/10 = 429496728, so "4294967296"
    // is rejected.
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

Result<FileBuf> FileBuf::read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno(errno);
  // The length line is printed before reading, so it appears even when the read then fails.
  out(file_len_line(path, fd.get()));
  FileBuf buf;
  if (Status error = read_to_end(fd.get(), &buf.data); !error.ok()) return error;
  return buf;
}

void read_file_failure(const std::string& path, const Status& error) {
  fail("read file " + path + " fail " + error.message() + "\n");
}

namespace {

UniqueFd open_file_or_fail(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // read_file_failure does not return, so the length line below is printed only for a file that
  // opened.
  if (!fd.valid()) read_file_failure(path, Status::FromErrno(errno));
  out(file_len_line(path, fd.get()));
  return fd;
}

}  // namespace

FileBuf read_rest_or_fail(const std::string& path, int fd) {
  FileBuf buf;
  if (Status error = read_to_end(fd, &buf.data); !error.ok()) read_file_failure(path, error);
  return buf;
}

FileSnapshot FileSnapshot::take(const std::string& path) {
  FileSnapshot snap;
  snap.path = path;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    snap.error = Status::FromErrno(errno);
    return snap;
  }
  snap.len_line = file_len_line(path, fd.get());
  // A read error is stored, not printed, so take prints nothing and the failure shows only when
  // show_or_fail runs.
  snap.error = read_to_end(fd.get(), &snap.buf.data);
  return snap;
}

const FileBuf& FileSnapshot::show_or_fail() const {
  if (!len_line.empty()) out(len_line);
  if (!error.ok()) read_file_failure(path, error);
  return buf;
}

FileBuf read_file_or_fail(const std::string& path) {
  return read_rest_or_fail(path, open_file_or_fail(path).get());
}

Result<uint64_t> get_file_len(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno(errno);
  return seek_length(fd.get());
}

void help() {
  out(kUsageHead);
  out(kUsageCommands);
}

std::optional<uint32_t> parse_u32_dec(const std::string& text) {
  auto v = parse_digits(text, 10, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  // parse_digits has already bounded the value by the uint32_t maximum, so the narrowing cast
  // loses nothing.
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

std::string hex_0x(uint64_t value) {
  char text[24];
  // 24 bytes hold "0x", at most 16 hex digits and the terminator.
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace tarvex
