// The CLI's sysfs reader ends its own command on a bad tree (it throws an
// ExitRequest); here that ending is caught and becomes an error value, so
// tarvexctl words it itself and picks its own exit status.
#include "ctl/board.h"

#include <algorithm>

#include "cli/src/cpu_list.h"
#include "cli/src/sysfs.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/fixed_paths.h"

namespace tarvex::ctl {

// Re-parses the text list on each call; a list that parse_cpu_list rejects counts as zero CPUs
// rather than an error.
std::size_t DomainView::cpu_count() const {
  const auto cpus = parse_cpu_list(cpus_assigned);
  return cpus ? cpus->size() : 0;
}

const DomainView* Board::find(const std::string& name) const {
  for (const DomainView& d : domains)
    if (d.name == name) return &d;
  return nullptr;
}

std::vector<const DomainView*> Board::guests() const {
  std::vector<const DomainView*> out;
  for (const DomainView& d : domains)
    if (d.id != kRootDomainId) out.push_back(&d);
  return out;
}

// Walks guests in id order and returns the first whose list contains `cpu`; the root domain is
// never considered, and a guest with an unparsable list is passed over.
const DomainView* Board::guest_holding(uint32_t cpu) const {
  for (const DomainView* guest : guests()) {
    const auto held = parse_cpu_list(guest->cpus_assigned);
    if (held && std::find(held->begin(), held->end(), cpu) != held->end()) return guest;
  }
  return nullptr;
}

// Collects the readable domain ids first, then sorts them and reads one snapshot per id, which
// keeps `domains` ordered by id.
Result<Board, CtlError> read_board(bool with_exits) {
  Board board;
  try {
    std::vector<uint32_t> ids;
    scan_domains_dir([&](const DomainDirEntry& entry) {
      if (entry.readable) ids.push_back(domain_id_from_entry(entry.name));
      return true;
    });
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids) {
      // Exit counters are only requested with with_exits, so `exits` stays empty otherwise.
      const unsigned parts = with_exits ? kSnapshotTable | kSnapshotCounters : unsigned{kSnapshotTable};
      const DomainSnapshot s = read_domain_snapshot(id, parts);
      DomainView view{id, s.info.name, s.info.state, s.info.cpus_assigned_list, s.info.cpus_failed_list, {}};
      if (with_exits) view.exits = s.stats;
      // The hypervisor counts as enabled exactly when the root domain is among the readable
      // entries.
      if (id == kRootDomainId) board.enabled = true;
      board.domains.push_back(std::move(view));
    }
  } catch (const ExitRequest& ended) {
    // Trailing newlines are trimmed so the reader's text fits inside the parentheses of a one-line
    // message.
    std::string why = ended.text;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return failed(std::string("the driver's tree ") + DOMAINS_SYSFS_DIR + " cannot be read (" + why +
                  "); is the tarvex driver loaded?");
  }
  return board;
}

}  // namespace tarvex::ctl
