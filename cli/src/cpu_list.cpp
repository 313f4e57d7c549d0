// A list is split at commas; each item at its one '-' into the bounds of a
// range (a lone number is a range of one). Bounds are plain decimal digits,
// checked against kMaxCpuNumber before any range is expanded.
#include "cli/src/cpu_list.h"

namespace tarvex {
namespace {

std::optional<uint32_t> cpu_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > kMaxCpuNumber) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::vector<uint32_t>> parse_cpu_list(std::string_view text) {
  std::vector<uint32_t> cpus;
  if (text.empty()) return cpus;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    const std::optional<uint32_t> first = cpu_number(item.substr(0, dash));
    const std::optional<uint32_t> last =
        dash == std::string_view::npos ? first : cpu_number(item.substr(dash + 1));
    if (!first || !last || *first > *last) return std::nullopt;
    for (uint32_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
    if (comma == std::string_view::npos) return cpus;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace tarvex
