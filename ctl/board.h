// The board as the driver shows it in sysfs: whether the hypervisor is
// enabled (the root domain, id 0, is listed) and every domain with its
// state, CPU lists and exit counters. Read through the CLI's sysfs reader;
// reading sends nothing to the daemon.
#ifndef TARVEX_CTL_BOARD_H_
#define TARVEX_CTL_BOARD_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/ctl_error.h"

namespace tarvex::ctl {

inline constexpr uint32_t kRootDomainId = 0;

// The nine exit counters by their sysfs file names, in the order shown.
inline constexpr std::array<const char*, 9> kExitCounters = {
    "vmexits_total",       "vmexits_virt_irq",    "vmexits_virt_sgi",
    "vmexits_hypercall",   "vmexits_mmio",        "vmexits_maintenance",
    "vmexits_management",  "vmexits_psci",        "vmexits_smccc"};

struct DomainView {
  uint32_t id = 0;
  std::string name;
  std::string state;
  std::string cpus_assigned;
  std::string cpus_failed;
  std::optional<std::array<uint64_t, kExitCounters.size()>> exits;  // with_exits only
  std::size_t cpu_count() const;
};

struct Board {
  bool enabled = false;
  std::vector<DomainView> domains;  // sorted by id

  const DomainView* find(const std::string& name) const;
  // The guests (every domain but the root).
  std::vector<const DomainView*> guests() const;
};

// Reads the tree. A tree that cannot be read (the driver is not loaded) or
// an entry that cannot be parsed is an error naming the path.
Result<Board, CtlError> read_board(bool with_exits);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_BOARD_H_
