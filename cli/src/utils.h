// Entry helpers of tarvex_cli: the option map, file helpers, the usage text
// and strict number parsing. Nothing here ends the process; failures are
// returned as values and the caller decides.
#ifndef TARVEX_CLI_UTILS_H_
#define TARVEX_CLI_UTILS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvex {

// Option name -> value; the first entry maps the program path to the
// command word. A later duplicate key replaces the earlier value.
using ArgMap = std::unordered_map<std::string, std::string>;

// The value stored under `name`, or nullopt when the option is absent.
std::optional<std::string> get_arg_value(const ArgMap& args, const std::string& name);

// A whole file read into memory.
struct FileBuf {
  std::vector<uint8_t> data;
  std::size_t len() const { return data.size(); }

  // Reads `path` whole, printing "<path> file len: Ok(<n>)\n" (or
  // "Err(<error>)" when the length cannot be found). On failure returns the
  // errno of the failing call and prints nothing further.
  static FileBuf read_file(const std::string& path, int* error);
};

// Length of the file at `path`; nullopt with *error = errno on failure.
std::optional<uint64_t> get_file_len(const std::string& path, int* error);

// Prints the usage text to standard output.
void help();

// Strict parsers: digits only (hex digits after an exact "0x" for the hex
// form), one optional leading '+', no sign '-', no spaces, non-empty, and
// the value must fit. nullopt when the text does not parse.
std::optional<uint32_t> parse_u32_dec(const std::string& text);
std::optional<uint64_t> parse_u64_dec(const std::string& text);
std::optional<uint64_t> parse_u64_hex_0x(const std::string& text);

// The system's description of an errno value, as the tool prints it.
std::string error_text(int errnum);

// Writes to standard output; the tool flushes before running a child.
void out(const std::string& text);

}  // namespace tarvex

#endif  // TARVEX_CLI_UTILS_H_
