// Entry helpers of tarvex_cli: the option map, file helpers, the usage text
// and strict number parsing. Only the *_or_fail helpers and
// read_file_failure end the process; other failures are returned as values
// and the caller decides.
#ifndef TARVEX_CLI_UTILS_H_
#define TARVEX_CLI_UTILS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {

// Option name -> value; the first entry maps the program path to the
// command word. A later duplicate key replaces the earlier value.
using ArgMap = std::unordered_map<std::string, std::string>;

// The value stored under `name`, or nullopt when the option is absent.
std::optional<std::string> get_arg_value(const ArgMap& args, const std::string& name);

// The values of all `names`, in their order, or nullopt when any is absent.
template <std::size_t N>
std::optional<std::array<std::string, N>> get_arg_values(const ArgMap& args,
                                                         const char* const (&names)[N]) {
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = get_arg_value(args, names[i]);
    if (!value) return std::nullopt;
    values[i] = std::move(*value);
  }
  return values;
}

// A whole file read into memory.
struct FileBuf {
  std::vector<uint8_t> data;
  std::size_t len() const { return data.size(); }

  // Reads `path` whole, printing "<path> file len: Ok(<n>)\n" (or
  // "Err(<error>)" when the length cannot be found). On failure returns the
  // errno of the failing call and prints nothing further.
  static Result<FileBuf> read_file(const std::string& path);
};

// FileBuf::read_file, where a file that cannot be opened or read ends the
// command: "read file <path> fail <error>\n", status 1 (ExitRequest).
FileBuf read_file_or_fail(const std::string& path);

// Reading the open file `fd` from its offset to the end; a failure ends the
// command as read_file_or_fail does.
FileBuf read_rest_or_fail(const std::string& path, int fd);

// Ends the command as read_file_or_fail does for `error` on `path`.
[[noreturn]] void read_file_failure(const std::string& path, const Status& error);

// A file read whole once, for a command that uses its bytes at two steps
// and prints its length line at each: both steps see these same bytes,
// whatever happens to the file in between, and the line shown is the one
// the reading found (what a second reading of an unchanged file prints).
struct FileSnapshot {
  std::string path;
  std::string len_line;  // empty when the file could not be opened
  Status error;          // why it could not be opened or read; OK when read
  FileBuf buf;

  // Reads `path` without printing anything.
  static FileSnapshot take(const std::string& path);
  // Prints the length line (when the file was opened) and returns the
  // bytes; an unreadable file ends the command as read_file_or_fail does.
  const FileBuf& show_or_fail() const;
};

// Length of the file at `path`, or the errno of the call that failed.
Result<uint64_t> get_file_len(const std::string& path);

// Prints the usage text to standard output.
void help();

// Strict parsers: digits only (hex digits after an exact "0x" for the hex
// form), one optional leading '+', no sign '-', no spaces, non-empty, and
// the value must fit. nullopt when the text does not parse.
std::optional<uint32_t> parse_u32_dec(const std::string& text);
std::optional<uint64_t> parse_u64_dec(const std::string& text);
std::optional<uint64_t> parse_u64_hex_0x(const std::string& text);

// "0x" and the value's lower-case hex digits, no leading zeros: the form
// addresses are printed in (and parse_u64_hex_0x reads back).
std::string hex_0x(uint64_t value);

}  // namespace tarvex

#endif  // TARVEX_CLI_UTILS_H_
