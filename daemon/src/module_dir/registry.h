// The daemon's registry of the domains it created: the root domain that
// Enable registers and the guests of Create messages. It lives in the
// daemon's memory; the serving loop mirrors it into a state file
// (registry_persist.h) so that a daemon started after a crash gets it back.
//
// Each entry owns its DomainRecord (whose address the driver receives, so
// it never moves) and shares ownership of the two table copies with
// HASHMAP. Sharing keeps a record's table addresses valid even when a key of
// the same id is replaced in the map (an Enable repeated after a refused
// enable request builds a second root record with id 0).
//
// Threads: only HASHMAP has a lock; callers serialise everything else.
#ifndef TARVEX_MODULE_DIR_REGISTRY_H_
#define TARVEX_MODULE_DIR_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/src/module_dir/records.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {

using TableCopy = std::shared_ptr<std::vector<uint8_t>>;

struct DomainEntry {
  DomainRecord record{};
  TableCopy memory_regions;  // never null, possibly empty
  TableCopy pci_devices;     // null when the domain has no PCI devices
  // Root domain only: the Enable body the driver took the root's PCI
  // devices from, kept so that a refused Disable can hand them back.
  std::vector<uint8_t> system_config;
};

struct TableMap {
  std::mutex mutex;
  std::unordered_map<std::string, TableCopy> map;
};

// The registered records in the order they were appended.
extern std::vector<std::shared_ptr<DomainEntry>> domains;
// "<id>_memory_regions" / "<id>_pci_devices" -> the table copies.
extern TableMap HASHMAP;
// The root domain's record, also while it is not (yet) in `domains`.
extern std::shared_ptr<DomainEntry> root_domain;

// Guests never take id 0: it belongs to the root domain.
inline constexpr uint32_t kRootDomainId = 0;
inline constexpr uint32_t kFirstGuestId = 1;

// Builds a record from the domain descriptor at the start of `descriptor`
// (132-byte fixed part, then its tables), with the smallest id >= first_id
// that no record in `domains` holds, and stores its table copies in
// HASHMAP. It does not append the record to `domains`.
// REQUIRES: `descriptor` holds the fixed part and every table its counts
// announce (config::domain_tables(descriptor).end <= descriptor.size()).
std::shared_ptr<DomainEntry> domain_create(std::span<const uint8_t> descriptor,
                                           uint32_t first_id);

// Builds an entry from a record a state file kept (registry_store.h) and its
// two table copies, stores the copies in HASHMAP and points the record's
// table addresses at them. It does not append the entry to `domains`.
// REQUIRES: the table lengths match the record's counts.
std::shared_ptr<DomainEntry> domain_restore(const DomainRecord& record,
                                            std::vector<uint8_t> memory_regions,
                                            std::vector<uint8_t> pci_devices);

// Takes the record's keys out of HASHMAP, the record out of `domains`, and
// forgets `root_domain` when it is that record.
void domain_delete(const std::shared_ptr<DomainEntry>& entry);

// The first record in `domains` whose id equals query.id, or, only when
// query.id is -1, whose 32-byte name equals query.name. Null when none.
std::shared_ptr<DomainEntry> find_domain(const DomainQuery& query);

// Address of the root record's cpu_set as the driver receives it; 0 without
// a root domain.
uint64_t root_cpu_set_address();

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_H_
