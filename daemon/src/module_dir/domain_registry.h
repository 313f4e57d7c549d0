// The daemon's registry of the domains it created (the root domain that
// Enable registers and the guests of Create messages) together with the
// hypervisor memory mapping Enable made. It lives in the daemon's memory;
// the serving loop mirrors it into a state file (registry_persist.h) so
// that a daemon started after a crash gets it back.
//
// Ownership: each entry owns its DomainRecord (whose address the driver
// receives, so it never moves) and shares ownership of its two table copies
// with the key map HASHMAP. Sharing keeps a record's table addresses valid
// even when a key of the same id is replaced in the map (an Enable repeated
// after a refused enable request builds a second root record with id 0).
// Entries handed out stay valid for as long as the caller holds them, also
// after they leave the registry.
//
// Threads: the daemon reaches its one registry (domain_registry()) only
// under its operation lock (operation_lock.h), which the compiler checks:
// the serving loop holds it around each message's operation, start-up
// around the restore, and the shutdown for good. HASHMAP keeps a mutex of
// its own as well, taken by every call that reads or changes it, so a
// reader of the table copies never sees a map half changed.
#ifndef TARVEX_MODULE_DIR_DOMAIN_REGISTRY_H_
#define TARVEX_MODULE_DIR_DOMAIN_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/src/module_dir/hv_memory.h"
#include "daemon/src/module_dir/operation_lock.h"
#include "daemon/src/module_dir/records.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {

using TableCopy = std::shared_ptr<std::vector<uint8_t>>;

struct DomainEntry {
  DomainRecord record{};
  TableCopy memory_regions;  // never null, possibly empty
  TableCopy pci_devices;     // null when the domain has no PCI devices
  // Root domain only: the Enable body the driver took the root's PCI
  // devices from, kept so that a refused Disable can hand them back; the
  // state file keeps it too (registry_store.h). Empty when not known: a
  // root adopted from the driver, or one a version 1 state file kept.
  std::vector<uint8_t> system_config;
};

using DomainList = std::vector<std::shared_ptr<DomainEntry>>;
// "<id>_memory_regions" / "<id>_pci_devices" -> the table copies.
using TableMap = std::unordered_map<std::string, TableCopy>;

// Guests never take id 0: it belongs to the root domain.
inline constexpr uint32_t kRootDomainId = 0;
inline constexpr uint32_t kFirstGuestId = 1;

class DomainRegistry {
 public:
  DomainRegistry() = default;
  DomainRegistry(const DomainRegistry&) = delete;
  DomainRegistry& operator=(const DomainRegistry&) = delete;

  // --- Records and table copies ---

  // Builds a record from the domain descriptor at the start of
  // `descriptor` (132-byte fixed part, then its tables), with the smallest
  // id >= first_id that no registered record holds, and stores its table
  // copies in HASHMAP. It does not register the record.
  // REQUIRES: `descriptor` holds the fixed part and every table its counts
  // announce (config::domain_tables(descriptor).end <= descriptor.size()).
  std::shared_ptr<DomainEntry> domain_create(std::span<const uint8_t> descriptor,
                                             uint32_t first_id);

  // Builds an entry from a record a state file kept (registry_store.h), its
  // two table copies and, for the root, the system configuration it was
  // enabled with (empty when not known); stores the copies in HASHMAP and
  // points the record's table addresses at them. It does not register the
  // entry.
  // REQUIRES: the table lengths match the record's counts.
  std::shared_ptr<DomainEntry> domain_restore(const DomainRecord& record,
                                              std::vector<uint8_t> memory_regions,
                                              std::vector<uint8_t> pci_devices,
                                              std::vector<uint8_t> system_config);

  // Grows `domains` so that the next append() cannot run out of memory:
  // an operation calls it before the driver request that append() follows.
  void make_room();

  // Registers `entry` at the end of `domains`; a record with the root id
  // becomes root_domain as well. After make_room() it allocates nothing.
  void append(std::shared_ptr<DomainEntry> entry);
  // As append, except that a root goes in front of the guests: the order a
  // restarted daemon lists what it took back.
  void append_restored(std::shared_ptr<DomainEntry> entry);

  // Takes the record's keys out of HASHMAP, the record out of `domains`, and
  // forgets root_domain when it is that record. `entry` may refer into
  // domains() itself. It allocates nothing, so it cannot fail once the
  // driver has let the domain go.
  void domain_delete(const std::shared_ptr<DomainEntry>& entry);

  // The first record in `domains` whose id equals query.id, or, only when
  // query.id is -1, whose 32-byte name equals query.name. Null when none.
  std::shared_ptr<DomainEntry> find_domain(const DomainQuery& query) const;

  // The registered records in the order they were registered. The
  // reference is invalidated by any change of the registry.
  const DomainList& domains() const { return domains_; }
  // The root domain's record; null before Enable and after Disable.
  const std::shared_ptr<DomainEntry>& root_domain() const { return root_domain_; }
  // HASHMAP as it stands: a copy of the keys and the shared table copies.
  TableMap hashmap() const;

  // Address of the root record's cpu_set as the driver receives it; 0
  // without a root domain.
  uint64_t root_cpu_set_address() const;

  // --- The hypervisor memory mapping ---

  // tarvex_mem: the mapping of the last successful Enable; null before it
  // and after Disable. Its size is tarvex_mem_size(), 0 without one.
  HvMapping* tarvex_mem() { return tarvex_mem_ ? &*tarvex_mem_ : nullptr; }
  const HvMapping* tarvex_mem() const { return tarvex_mem_ ? &*tarvex_mem_ : nullptr; }
  uint64_t tarvex_mem_size() const { return tarvex_mem_ ? tarvex_mem_->size() : 0; }
  // Keeps `mapping` (none forgets the one held, which unmaps it).
  void set_tarvex_mem(std::optional<HvMapping> mapping) { tarvex_mem_ = std::move(mapping); }

  // True while the driver still holds a hypervisor memory mapping that the
  // daemon has let go of: the hypervisor is off, but the driver refused
  // the unmap request. The next Disable retries that request instead of
  // the whole sequence; a memory-map request the driver accepts clears it.
  bool driver_mapping_left() const { return driver_mapping_left_; }
  void set_driver_mapping_left(bool left) { driver_mapping_left_ = left; }

  // --- Tests ---

  // Back to the state of a freshly started daemon: no records, no table
  // copies, no mapping (unmapped), no mapping left in the driver.
  void reset();

 private:
  uint32_t smallest_free_id(uint32_t first_id) const;

  // Gives `entry` its table copies (the PCI one only when its record counts
  // devices), points the record's table addresses at them and stores them
  // in HASHMAP.
  void attach_tables(DomainEntry& entry, std::vector<uint8_t> memory_regions,
                     std::vector<uint8_t> pci_devices);

  // Stores `table` under "<id><suffix>" in HASHMAP.
  void store_table(uint32_t id, const char* suffix, TableCopy table);

  DomainList domains_;
  mutable std::mutex hashmap_mutex_;  // guards hashmap_
  TableMap hashmap_;
  std::shared_ptr<DomainEntry> root_domain_;
  std::optional<HvMapping> tarvex_mem_;
  bool driver_mapping_left_ = false;
};

// The daemon's one registry, made on first use. It lives until the
// process ends.
DomainRegistry& domain_registry() REQUIRES(operation_lock());

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_DOMAIN_REGISTRY_H_
