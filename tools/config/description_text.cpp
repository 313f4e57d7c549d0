// The depth scan walks the text once, tracking only whether it is inside a
// string (and after a backslash there); brackets inside strings do not
// count. It runs before the parser, so nothing deeper than the bound is
// ever built or copied: a nested value is copied and freed recursively.
// The same walk follows which key each value belongs to (one key per open
// object or array, arrays taking their own key) and reads each number as
// written, which the parser no longer shows.
#include "tools/config/description_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>


namespace tarvex::configtool {
namespace {

std::string at(std::string_view text, uint64_t offset) {
  const TextPosition p = text_position(text, offset);
  return "line " + std::to_string(p.line) + ", column " + std::to_string(p.column);
}

// The parser's own reason without its "[json.exception...] parse error at
// ...: " prefix, whose position counts differently.
std::string parse_reason(const nlohmann::json::parse_error& e) {
  const std::string what = e.what();
  const std::size_t colon = what.find(": ", what.find("parse error"));
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// Longer texts are cut in messages: a number may be megabytes of digits.
constexpr std::size_t kShownNumber = 32;

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether the parser would not hold the JSON number `token` as written.
bool misread(std::string_view token) {
  if (token == "-0") return true;
  if (token.find_first_of(".eE") == std::string_view::npos) {
    // Whole numbers: the parser holds uint64 and int64, beyond them a double.
    const bool negative = token.starts_with('-');
    const std::string_view digits = negative ? token.substr(1) : token;
    static const std::string kMostNegative = std::to_string(std::numeric_limits<int64_t>::min()).substr(1);
    static const std::string kMost = std::to_string(std::numeric_limits<uint64_t>::max());
    const std::string_view limit = negative ? kMostNegative : kMost;
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
  }
  double value = 0;
  return std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc::result_out_of_range;
}

std::string misread_text(std::string_view text, const MisreadNumber& n) {
  const std::string shown = n.text.size() <= kShownNumber
                                ? n.text
                                : n.text.substr(0, kShownNumber) + "... (" + std::to_string(n.text.size()) + " characters)";
  return (n.key.empty() ? std::string("a value") : "\"" + n.key + "\"") + " is " + shown + " at " + at(text, n.offset) +
         ": numbers here are whole, from 0 to " + std::to_string(std::numeric_limits<uint64_t>::max());
}

}  // namespace

TextPosition text_position(std::string_view text, uint64_t offset) {
  offset = std::min<uint64_t>(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_newline = before.rfind('\n');
  const uint64_t line = 1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const uint64_t column = last_newline == std::string_view::npos ? offset + 1 : offset - last_newline;
  return {line, column};
}

TextShape text_shape(std::string_view text, int max_depth) {
  TextShape shape;
  shape.values = text.empty() ? 0 : 1;
  int depth = 0;
  bool in_string = false, escaped = false;
  // Kept only to max_depth: a deeper text is refused anyway.
  std::vector<std::string_view> keys;
  std::size_t string_start = 0;
  std::string_view last_string;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        last_string = text.substr(string_start + 1, i - string_start - 1);
      }
    } else if (c == '"') {
      in_string = true;
      string_start = i;
    } else if (c == ':') {
      if (!keys.empty()) keys.back() = last_string;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        if (!shape.too_deep_at) shape.too_deep_at = i;
      } else {
        keys.push_back(c == '[' && !keys.empty() ? keys.back() : std::string_view());
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      if (depth-- <= max_depth) keys.pop_back();
    } else if (c == ',') {
      ++shape.values;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && number_char(text[end])) ++end;
      const std::string_view token = text.substr(i, end - i);
      if (!shape.misread && misread(token))
        shape.misread = MisreadNumber{i, std::string(token), keys.empty() ? "" : std::string(keys.back())};
      i = end - 1;
    }
  }
  return shape;
}

std::variant<std::vector<uint8_t>, DescriptionError> config_from_description_text(std::string_view text) {
  if (text.size() > kMaxDescriptionText) {
    return DescriptionError{"the description is " + std::to_string(text.size()) + " bytes, more than the " +
                            std::to_string(kMaxDescriptionText >> 20) + " MiB a description may have"};
  }
  const TextShape shape = text_shape(text, kMaxDescriptionDepth);
  if (shape.too_deep_at) {
    return DescriptionError{"nested more than " + std::to_string(kMaxDescriptionDepth) + " levels deep at " +
                            at(text, *shape.too_deep_at) + ", not a description"};
  }
  if (shape.values > kMaxDescriptionValues) {
    return DescriptionError{"the description holds " + std::to_string(shape.values) + " values, more than the " +
                            std::to_string(kMaxDescriptionValues) + " a description may have"};
  }
  nlohmann::json description;
  try {
    description = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1 and points at the byte the parser stopped on.
    return DescriptionError{"not valid JSON at " + at(text, e.byte > 0 ? e.byte - 1 : 0) + ": " +
                            parse_reason(e)};
  } catch (const nlohmann::json::exception& e) {
    // A number beyond any double (out_of_range 406), which the scan found.
    if (!shape.misread) return DescriptionError{std::string("cannot read the description: ") + e.what()};
  }
  if (shape.misread) return DescriptionError{misread_text(text, *shape.misread)};
  return config_from_description(description);
}

}  // namespace tarvex::configtool
