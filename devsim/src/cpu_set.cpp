/*
 * Converts CPU sets between record bitmap bytes and CPU-list text. Both parsers return nullopt
 * instead of a partial set when input names a CPU at or past 4096 or is malformed.
 */
#include "devsim/src/cpu_set.h"

#include <charconv>

namespace tarvex::devsim {
namespace {

// Unsigned from_chars accepts no sign, so "-1" fails here. On success p moves past the digits
// read; on failure it stays put.
bool parse_cpu(const char*& p, const char* end, std::size_t& cpu) {
  auto [next, ec] = std::from_chars(p, end, cpu);
  if (ec != std::errc() || cpu >= kMaxCpus) return false;
  p = next;
  return true;
}

}  // namespace

std::optional<CpuSet> CpuSet::from_bytes(std::span<const std::uint8_t> bytes) {
  CpuSet set;
  for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
    if (bytes[byte] == 0) continue;
    // Zero bytes are skipped before the bound check, so zero padding past 512 bytes is accepted.
    if (byte >= kCpuSetBytes) return std::nullopt;
    for (int bit = 0; bit < 8; ++bit)
      if (bytes[byte] & (1u << bit)) set.bits_.set(byte * 8 + static_cast<std::size_t>(bit));
  }
  return set;
}

std::optional<CpuSet> CpuSet::from_list(const std::string& text) {
  CpuSet set;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    std::size_t first, last;
    if (!parse_cpu(p, end, first)) return std::nullopt;
    last = first;
    if (p < end && *p == '-') {
      ++p;
      if (!parse_cpu(p, end, last) || last < first) return std::nullopt;
    }
    for (std::size_t cpu = first; cpu <= last; ++cpu) set.bits_.set(cpu);
    // Each number or range must be followed by a comma with more text after it, so both "1," and
    // "1 2" fail.
    if (p < end && (*p++ != ',' || p == end)) return std::nullopt;
  }
  return set;
}

std::array<std::uint8_t, kCpuSetBytes> CpuSet::to_bytes() const {
  std::array<std::uint8_t, kCpuSetBytes> bytes{};
  for (std::size_t cpu = 0; cpu < kMaxCpus; ++cpu)
    if (bits_.test(cpu)) bytes[cpu / 8] |= static_cast<std::uint8_t>(1u << (cpu % 8));
  return bytes;
}

std::string CpuSet::to_list() const {
  std::string text;
  for (std::size_t cpu = 0; cpu < kMaxCpus;) {
    if (!bits_.test(cpu)) {
      ++cpu;
      continue;
    }
    std::size_t last = cpu;
    while (last + 1 < kMaxCpus && bits_.test(last + 1)) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
    if (last > cpu) text += '-' + std::to_string(last);
    cpu = last + 1;
  }
  return text;
}

}  // namespace tarvex::devsim
