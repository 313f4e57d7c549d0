// Every form walks the text one UTF-8 sequence at a time; utf8_sequence_length
// decides whether the bytes at a position start a well-formed sequence
// (shortest form, no surrogates, at most U+10FFFF) and how long it is.
#include "daemon/src/common_dir/text_escape.h"

#include <cstdint>
#include <cstdio>

#include "daemon/src/lib/utf8.h"

namespace tarvex {
namespace {

std::string hex(unsigned value, const char* format) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

enum class Quoting { None, Double };

std::string escaped(std::string_view text, Quoting quoting) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = utf8_sequence_length(text, pos);
    const auto c = static_cast<uint8_t>(text[pos]);
    if (len == 0) {
      out += hex(c, "\\x%02X");
      ++pos;
      continue;
    }
    if (quoting == Quoting::Double && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (!is_control_sequence(text, pos, len)) {
      out.append(text.substr(pos, len));
    } else {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          // C1 controls are two bytes, C2 80..C2 9F.
          out += hex(len == 1 ? c : static_cast<uint8_t>(text[pos + 1]), "\\u{%x}");
      }
    }
    pos += len;
  }
  return out;
}

}  // namespace

std::string quote_debug(std::string_view text) {
  return "\"" + escaped(text, Quoting::Double) + "\"";
}

std::string escape_controls(std::string_view text) { return escaped(text, Quoting::None); }

std::string utf8_lossy(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = utf8_sequence_length(text, pos);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

}  // namespace tarvex
