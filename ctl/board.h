// The board as the driver shows it in sysfs: whether the hypervisor is
// enabled (the root domain, id 0, is listed) and every domain with its
// state, CPU lists and exit counters. Read as tarvex_cli's status commands
// read it (read_domain_snapshot); reading sends nothing to the daemon.
#ifndef TARVEX_CTL_BOARD_H_
#define TARVEX_CTL_BOARD_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/sysfs.h"
#include "ctl/ctl_error.h"

namespace tarvex::ctl {

inline constexpr uint32_t kRootDomainId = 0;

struct DomainView {
  uint32_t id = 0;
  std::string name;
  std::string state;
  std::string cpus_assigned;
  std::string cpus_failed;
  std::optional<DomainStatInfo> exits;  // with_exits only; listed by kExitCounters
  std::size_t cpu_count() const;
};

struct Board {
  bool enabled = false;
  std::vector<DomainView> domains;  // sorted by id

  const DomainView* find(const std::string& name) const;
  // The guests (every domain but the root).
  std::vector<const DomainView*> guests() const;
  // The running guest whose cpus_assigned_list names `cpu`; nullptr when none.
  const DomainView* guest_holding(uint32_t cpu) const;
};

// Reads the tree. A tree that cannot be read (the driver is not loaded) or
// an entry that cannot be parsed is an error naming the path.
Result<Board, CtlError> read_board(bool with_exits);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_BOARD_H_
