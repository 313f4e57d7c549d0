// Start-up: the registry an earlier daemon left in its state file, made to
// agree with what the driver still holds.
//
// The driver copies every record at the request that carries its address
// and keeps no address into the daemon after the request returns; a domain
// is known to it by its id. So a record rebuilt at a new address by a new
// daemon serves every later request, and the driver's own state (domains,
// enabled hypervisor, memory mapping) is what survives a closed descriptor
// and a dead daemon.
//
// Resolution, in order:
// - no file: nothing to restore, unless an earlier daemon left one in its
//   working directory, which is taken over once when it passes the same
//   checks as the state directory's own. A file that cannot be trusted
//   (state_dir checks, or larger than any registry) is set aside unread
//   with ".bad". A damaged file (magic, version, checksum,
//   lengths) is renamed with ".bad", a file of another boot (its boot key
//   differs) with ".stale", each with one line; either way the daemon
//   starts with the driver's view alone.
// - a stored domain is kept when the driver reports a domain of the same id
//   and name, and dropped otherwise (a destroy or disable that completed
//   while its state write did not). A kept root keeps the system
//   configuration it was enabled with, so that a refused Disable hands its
//   PCI devices back as if the daemon had never restarted.
// - a domain the driver reports without a stored record was created by a
//   request whose acknowledgement never went out. A guest that was never
//   started is destroyed: its client saw the Create fail and will repeat
//   it, and nothing of it has run; unless the file says that the Create in
//   flight was answered 0 (registry_persist.h), when it is adopted. Any other (a running guest, the root
//   after an Enable that was cut short) is adopted with a record made of
//   its id and name, so that stop, runningstate and Disable reach it; it has
//   no table copies, so only empty loads reach it, and an adopted root no
//   system configuration to hand its PCI devices back from.
// - the hypervisor memory: with the root kept and a size stored, the
//   device is mapped again for that size. With no root reported while the
//   file held a mapping, or an Enable was in flight, the driver may still
//   hold a mapping nobody owns: the unmap request releases it.
// Then the resolved registry is written back.
#ifndef TARVEX_MODULE_DIR_REGISTRY_RESTORE_H_
#define TARVEX_MODULE_DIR_REGISTRY_RESTORE_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "daemon/src/module_dir/driver_domains.h"
#include "daemon/src/module_dir/operation_lock.h"
#include "daemon/src/module_dir/registry_store.h"

namespace tarvex {

inline constexpr char kDamagedSuffix[] = ".bad";
inline constexpr char kStaleSuffix[] = ".stale";

struct RestorePlan {
  std::vector<StoredDomain> keep;     // in stored order
  std::vector<uint32_t> dropped;      // stored ids the driver no longer has
  std::vector<DriverDomain> destroy;  // unrecorded guests never started
  std::vector<DriverDomain> adopt;    // other unrecorded domains, the root first
  std::optional<uint64_t> remap_size;
  bool release_mapping = false;
};

// What to do with `stored` given the domains the driver reports. Pure.
RestorePlan plan_restore(const RegistrySnapshot& stored, const std::vector<DriverDomain>& driver);

// Reads, checks and resolves the state file into the daemon's (empty)
// registry, printing one line per step taken, and writes the result back.
// Never ends the daemon: a device that cannot be opened only skips the
// driver steps.
// REQUIRES: the registry is empty; no operation runs concurrently.
void restore_registry() REQUIRES(operation_lock());

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_RESTORE_H_
