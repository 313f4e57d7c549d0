// Readable forms of the numbers a configuration holds: sizes in binary
// units, fixed-width hexadecimal, CPU bitmaps as lists, byte runs as hex.
#ifndef TARVEX_TOOLS_CONFIG_READABLE_H_
#define TARVEX_TOOLS_CONFIG_READABLE_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvex::configtool {

// "512 B", "16 MiB" for exact multiples, "33.0 MiB" rounded to a tenth
// otherwise; the largest unit (KiB .. EiB) the value reaches.
std::string human_size(uint64_t bytes);

// "0x" and `digits` lower-case hex digits (more when the value needs them).
std::string hex(uint64_t value, int digits = 16);

// The CPUs whose bits are set (bit i of byte i / 8), ascending.
std::vector<uint32_t> cpu_numbers(std::span<const uint8_t> bitmap);

// "0-3,6,8-9"; empty for no CPUs.
std::string cpu_list(std::span<const uint32_t> cpus);

// Lower-case hex digits of every byte, no separators.
std::string hex_bytes(std::span<const uint8_t> bytes);

// The bytes of `text` (hex digits, even count); false on anything else.
bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>* out);

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_READABLE_H_
