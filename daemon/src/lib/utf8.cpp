// Validation follows the well-formed byte sequences table of Unicode: the
// lead byte fixes the length and the allowed range of the second byte
// (which rules out overlong forms, surrogates and values past U+10FFFF);
// every later byte is a plain continuation byte 80..BF.
#include "daemon/src/lib/utf8.h"

#include <cstdint>

namespace tarvex {

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[pos + k]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) len = 2;
  else if (lead == 0xE0) { len = 3; lo = 0xA0; }
  else if (lead == 0xED) { len = 3; hi = 0x9F; }
  else if (lead >= 0xE1 && lead <= 0xEF) len = 3;
  else if (lead == 0xF0) { len = 4; lo = 0x90; }
  else if (lead == 0xF4) { len = 4; hi = 0x8F; }
  else if (lead >= 0xF1 && lead <= 0xF3) len = 4;
  else return 0;
  if (pos + len > text.size()) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return len;
}

bool is_control_sequence(std::string_view text, std::size_t pos, std::size_t len) {
  const auto lead = static_cast<uint8_t>(text[pos]);
  if (len == 1) return lead < 0x20 || lead == 0x7F;
  // U+0080..U+009F are C2 80..C2 9F.
  return len == 2 && lead == 0xC2 && static_cast<uint8_t>(text[pos + 1]) <= 0x9F;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

}  // namespace tarvex
