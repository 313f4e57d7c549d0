// The command line tool's argument handling, as its entry runs it before any
// command: every word must be UTF-8, the words pair into the option map, the
// map is shown on the "parse_args " line, "--type" picks the command, and
// the option values a command takes are parsed strictly.
//
// The shown line must stand for the map exactly: it is decoded back here
// (quotes, backslash escapes) and compared, so an escape that loses or
// confuses a byte, or a raw control character that reaches the terminal, is
// found. Numbers that parse must print back as the same value.
//
// Input: the words, separated by NUL bytes (the program path first).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/parse_args.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/utf8.h"

namespace {

constexpr std::size_t kMaxWords = 64;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "fuzz_cli_args: %s\n", what.c_str());
  std::abort();
}

// Reads one quoted word of the line at `pos` (just past its opening quote).
std::optional<std::string> decode_word(std::string_view line, std::size_t& pos) {
  std::string word;
  while (pos < line.size()) {
    const char c = line[pos++];
    if (c == '"') return word;
    if (c != '\\') {
      word += c;
      continue;
    }
    if (pos >= line.size()) return std::nullopt;
    const char e = line[pos++];
    if (e == '"' || e == '\\') word += e;
    else if (e == 'n') word += '\n';
    else if (e == 't') word += '\t';
    else if (e == 'r') word += '\r';
    else if (e == 'u' && pos < line.size() && line[pos] == '{') {
      const std::size_t close = line.find('}', pos);
      if (close == std::string_view::npos || close == pos + 1 || close > pos + 3) return std::nullopt;
      word += static_cast<char>(std::stoul(std::string(line.substr(pos + 1, close - pos - 1)), nullptr, 16));
      pos = close + 1;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The map the "parse_args " line shows, or nullopt when it is not well formed.
std::optional<tarvex::ArgMap> decode_line(std::string_view line) {
  constexpr std::string_view kHead = "parse_args {", kTail = "}\n";
  if (!line.starts_with(kHead) || !line.ends_with(kTail)) return std::nullopt;
  line = line.substr(kHead.size(), line.size() - kHead.size() - kTail.size());
  tarvex::ArgMap map;
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (!map.empty()) {
      if (line.substr(pos, 2) != ", ") return std::nullopt;
      pos += 2;
    }
    if (pos >= line.size() || line[pos++] != '"') return std::nullopt;
    auto key = decode_word(line, pos);
    if (!key || line.substr(pos, 3) != ": \"") return std::nullopt;
    pos += 3;
    auto value = decode_word(line, pos);
    if (!value || !map.emplace(*key, *value).second) return std::nullopt;
  }
  return map;
}

// A value parsed as a command would: a number prints back as itself, a
// refusal is a fatal stop with one line.
void parse_option(const std::string& option, const std::string& value) {
  try {
    const uint32_t n = tarvex::parse_u32_option(option, value);
    if (tarvex::parse_u32_dec(std::to_string(n)) != n) fault("decimal round trip of " + option);
  } catch (const tarvex::ExitRequest& stop) {
    if (stop.status != tarvex::kExitFatal || stop.text.find('\n') != stop.text.size() - 1)
      fault("the refusal of " + option + " is not one fatal line");
  }
  if (auto address = tarvex::parse_u64_hex_0x(value)) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(*address));
    if (tarvex::parse_u64_hex_0x(text) != *address) fault("hexadecimal round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size && words.size() <= kMaxWords; ++i) {
    if (data[i] == 0) words.emplace_back();
    else words.back() += static_cast<char>(data[i]);
  }
  for (const std::string& word : words)
    if (tarvex::first_invalid_utf8(word)) return 0;  // the entry stops before printing
  if (words.size() % 2 != 0 || words.size() < 2) return 0;

  const tarvex::ArgMap args = tarvex::build_arg_map(words);
  const std::string line = tarvex::format_parse_args_line(args);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7f) fault("a control character reaches the parse_args line");
  }
  const auto shown = decode_line(line);
  if (!shown || *shown != args) fault("the parse_args line does not show the map: " + line);

  for (const char* option : {"--id", "--name", "-e", "--enable", "--vaddr", "--type"})
    if (auto value = tarvex::get_arg_value(args, option)) parse_option(option, *value);
  return 0;
}
