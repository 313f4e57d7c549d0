/*
 * Renders configuration numbers for people and for JSON: sizes in binary units, hex numbers and
 * byte runs, and CPU bitmaps as numbers and ranges; it also parses hex byte runs back. Each
 * function stands alone and keeps no state.
 */
#include "tools/config/readable.h"

#include <array>
#include <cstdio>

namespace tarvex::configtool {

std::string human_size(uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  std::size_t unit = 0;
  uint64_t scale = 1024;
  // scale grows while the quotient is at least 1024, stopping at EiB (2^60), so it cannot
  // overflow. For example, 34603008 bytes stops at MiB with an exact 33, giving "33 MiB", while
  // 1536 gives "1.5 KiB".
  while (unit + 1 < kUnits.size() && bytes / scale >= 1024) {
    scale *= 1024;
    ++unit;
  }
  if (bytes % scale == 0) return std::to_string(bytes / scale) + " " + kUnits[unit];
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(scale),
                kUnits[unit]);
  return text;
}

std::string hex(uint64_t value, int digits) {
  char text[24];
  // %0*llx pads with zeros to digits and never truncates, so hex(0x80000, 1) is "0x80000".
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

std::vector<uint32_t> cpu_numbers(std::span<const uint8_t> bitmap) {
  std::vector<uint32_t> cpus;
  for (std::size_t byte = 0; byte < bitmap.size(); ++byte)
    for (uint32_t bit = 0; bit < 8; ++bit)
      if (bitmap[byte] & (1u << bit)) cpus.push_back(static_cast<uint32_t>(byte * 8 + bit));
  return cpus;
}

std::string cpu_list(std::span<const uint32_t> cpus) {
  std::string out;
  for (std::size_t i = 0; i < cpus.size();) {
    std::size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>* out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd count is refused before out is touched, but a bad digit found later leaves out partly
  // filled.
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace tarvex::configtool
