// The depth scan walks the text once, tracking only whether it is inside a
// string (and after a backslash there); brackets inside strings do not
// count. It runs before the parser, so nothing deeper than the bound is
// ever built or copied: a nested value is copied and freed recursively.
#include "tools/config/description_text.h"

#include <algorithm>
#include <string>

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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth && !shape.too_deep_at) shape.too_deep_at = i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',') {
      ++shape.values;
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
  }
  return config_from_description(description);
}

}  // namespace tarvex::configtool
