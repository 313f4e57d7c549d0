/*
 * Pairs the command line's words into the option map and echoes that map as one line, escaping
 * every word so quotes, backslashes and control bytes stay visible. Option values that fail to
 * parse are reported through fatal, with the value escaped.
 */
#include "cli/src/parse_args.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "daemon/src/lib/exit_request.h"

namespace tarvex {

ArgMap build_arg_map(const std::vector<std::string>& words) {
  ArgMap args;
  // Words pair by position: {"a","b","--type","linux"} gives a→b and --type→linux. A repeated key
  // keeps its last value, and an odd trailing word is dropped.
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) args[words[i]] = words[i + 1];
  return args;
}

std::string escape_word(std::string_view word) {
  std::string escaped;
  escaped.reserve(word.size());
  for (char c : word) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", byte);
          escaped += hex;
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

void bad_option_value(const std::string& option, const std::string& value,
                      const std::string& expected) {
  fatal("invalid value \"" + escape_word(value) + "\" for " + option + ": expected " + expected);
}

uint32_t parse_u32_option(const std::string& option, const std::string& value) {
  auto v = parse_u32_dec(value);
  if (!v) bad_option_value(option, value, "a decimal number from 0 to 4294967295");
  return *v;
}

std::string format_parse_args_line(const ArgMap& args) {
  std::vector<std::pair<std::string, std::string>> entries(args.begin(), args.end());
  // Sorting fixes the order of the echoed pairs, whatever order ArgMap iterates in.
  std::sort(entries.begin(), entries.end());
  std::string line = "parse_args {";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) line += ", ";
    line += "\"" + escape_word(entries[i].first) + "\": \"" + escape_word(entries[i].second) + "\"";
  }
  return line + "}\n";
}

}  // namespace tarvex
