// The CPU list texts of the driver's sysfs tree ("0-3,8,10-11"; empty for
// no CPU) as the CPU numbers they name.
#ifndef TARVEX_CLI_CPU_LIST_H_
#define TARVEX_CLI_CPU_LIST_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvex {

// Largest CPU number a list may name: Linux builds for at most 8192 CPUs,
// and the bound keeps a hostile range from expanding without limit.
inline constexpr uint32_t kMaxCpuNumber = 8191;

// Every number `text` names, in the order written, ranges expanded. The
// text is comma-separated items, each a decimal number or two joined by
// '-' with the first not above the second. nullopt for any other text or a
// number above kMaxCpuNumber.
std::optional<std::vector<uint32_t>> parse_cpu_list(std::string_view text);

}  // namespace tarvex

#endif  // TARVEX_CLI_CPU_LIST_H_
