/*
 * Keeps the daemon's list of domain entries, plus a map of table copies keyed by domain id and
 * suffix and guarded by hashmap_mutex_. domain_create and domain_restore both build an entry
 * through attach_tables, which points the record's address fields at heap tables and puts those
 * tables in the map. A caller adds the built entry with append or append_restored. domain_delete
 * and reset remove entries from both containers, and the root entry is also held on its own.
 */
#include "daemon/src/module_dir/domain_registry.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>

#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/le_bytes.h"

namespace tarvex {

namespace {

namespace cfg = config;

constexpr char kMemoryRegionsKey[] = "_memory_regions";
constexpr char kPciDevicesKey[] = "_pci_devices";

std::vector<uint8_t> copy_table(std::span<const uint8_t> descriptor, uint64_t offset,
                                uint64_t length) {
  auto first = descriptor.begin() + static_cast<std::ptrdiff_t>(offset);
  return {first, first + static_cast<std::ptrdiff_t>(length)};
}

}  // namespace

// Walks the sorted ids upward. With first_id 1 and ids {0, 1, 2, 4}: 0 is skipped, 1 and 2 raise
// id to 3, and 4 stops the walk, so the result is 3.
uint32_t DomainRegistry::smallest_free_id(uint32_t first_id) const {
  std::vector<uint32_t> used;
  for (const auto& d : domains_) used.push_back(d->record.id);
  std::sort(used.begin(), used.end());
  uint32_t id = first_id;
  for (uint32_t u : used) {
    if (u == id) ++id;
    else if (u > id) break;
  }
  return id;
}

std::shared_ptr<DomainEntry> DomainRegistry::domain_create(std::span<const uint8_t> descriptor,
                                                           uint32_t first_id) {
  const cfg::DomainTables tables = cfg::domain_tables(descriptor);
  auto entry = std::make_shared<DomainEntry>();
  DomainRecord& r = entry->record;
  r.id = smallest_free_id(first_id);
  std::memcpy(r.name, descriptor.data() + cfg::kNameOffset, kRecordNameLen - 1);

  const uint32_t cpu_set_size = load_le<uint32_t>(descriptor, cfg::kCpuSetSizeOffset);
  // A cpu_set_size above kCpuSetBytes is cut to kCpuSetBytes.
  std::memcpy(r.cpu_set, descriptor.data() + tables.cpu_set,
              std::min<std::size_t>(cpu_set_size, kCpuSetBytes));
  r.memory_region_count = load_le<uint32_t>(descriptor, cfg::kMemoryRegionCountOffset);
  r.pci_device_count = load_le<uint32_t>(descriptor, cfg::kPciDeviceCountOffset);
  // Each table's length is the count times the entry size, computed in 64 bits so that the product
  // of a 32-bit count does not wrap.
  attach_tables(*entry,
                copy_table(descriptor, tables.memory_regions,
                           uint64_t{r.memory_region_count} * cfg::kMemoryRegionSize),
                copy_table(descriptor, tables.pci_devices,
                           uint64_t{r.pci_device_count} * cfg::kPciDeviceSize));
  return entry;
}

std::shared_ptr<DomainEntry> DomainRegistry::domain_restore(const DomainRecord& record,
                                                            std::vector<uint8_t> memory_regions,
                                                            std::vector<uint8_t> pci_devices,
                                                            std::vector<uint8_t> system_config) {
  auto entry = std::make_shared<DomainEntry>();
  entry->record = record;
  entry->system_config = std::move(system_config);
  attach_tables(*entry, std::move(memory_regions), std::move(pci_devices));
  return entry;
}

void DomainRegistry::attach_tables(DomainEntry& entry, std::vector<uint8_t> memory_regions,
                                   std::vector<uint8_t> pci_devices) {
  DomainRecord& r = entry.record;
  entry.memory_regions = std::make_shared<std::vector<uint8_t>>(std::move(memory_regions));
  // The record carries the vector's address, and the map is given the same shared vector.
  r.memory_regions = address_of(entry.memory_regions->data());
  store_table(r.id, kMemoryRegionsKey, entry.memory_regions);
  r.pci_devices = 0;
  // With no PCI devices the field stays 0 and no map key is made, whereas the memory-region table
  // is stored even when it is empty.
  if (r.pci_device_count == 0) return;
  entry.pci_devices = std::make_shared<std::vector<uint8_t>>(std::move(pci_devices));
  r.pci_devices = address_of(entry.pci_devices->data());
  store_table(r.id, kPciDevicesKey, entry.pci_devices);
}

// After reserve(size + 1), the next push_back in append does not need to reallocate.
void DomainRegistry::make_room() { domains_.reserve(domains_.size() + 1); }

void DomainRegistry::append(std::shared_ptr<DomainEntry> entry) {
  if (entry->record.id == kRootDomainId) root_domain_ = entry;
  domains_.push_back(std::move(entry));
}

// A restored root entry goes to the front, so find_domain meets it first.
void DomainRegistry::append_restored(std::shared_ptr<DomainEntry> entry) {
  if (entry->record.id == kRootDomainId) {
    root_domain_ = entry;
    domains_.insert(domains_.begin(), std::move(entry));
  } else {
    domains_.push_back(std::move(entry));
  }
}

void DomainRegistry::domain_delete(const std::shared_ptr<DomainEntry>& entry_ref) {
  // The reference may point into `domains_` itself; hold the record while
  // it is taken out.
  const std::shared_ptr<DomainEntry> entry = entry_ref;
  {
    // The keys are matched in place: building them would allocate.
    char id_text[16];
    // to_chars writes the id's decimal digits; for id 3 the keys matched are "3_memory_regions"
    // and "3_pci_devices".
    const std::string_view id(id_text, std::to_chars(std::begin(id_text), std::end(id_text),
                                                     entry->record.id).ptr - id_text);
    const auto of_entry = [id](const auto& item) {
      const std::string_view key = item.first;
      // What follows the digits must equal a suffix exactly, so id 1 does not match
      // "12_pci_devices", whose rest is "2_pci_devices".
      return key.starts_with(id) && (key.substr(id.size()) == kPciDevicesKey ||
                                     key.substr(id.size()) == kMemoryRegionsKey);
    };
    std::lock_guard lock(hashmap_mutex_);
    std::erase_if(hashmap_, of_entry);
  }
  // std::erase compares the shared_ptrs, so it removes only this entry.
  std::erase(domains_, entry);
  if (root_domain_ == entry) root_domain_.reset();
}

std::shared_ptr<DomainEntry> DomainRegistry::find_domain(const DomainQuery& query) const {
  for (const auto& d : domains_) {
    // A uint32_t id widened to int64_t is never -1, so a query id of -1 searches by name; all
    // kRecordNameLen bytes are compared, padding included.
    if (static_cast<int64_t>(d->record.id) == query.id) return d;
    if (query.id == -1 && std::memcmp(d->record.name, query.name.data(), kRecordNameLen) == 0)
      return d;
  }
  return nullptr;
}

uint64_t DomainRegistry::root_cpu_set_address() const {
  return root_domain_ ? address_of(root_domain_->record.cpu_set) : 0;
}

void DomainRegistry::reset() {
  domains_.clear();
  {
    std::lock_guard lock(hashmap_mutex_);
    hashmap_.clear();
  }
  root_domain_.reset();
  tarvex_mem_.reset();
  driver_mapping_left_ = false;
}

void DomainRegistry::store_table(uint32_t id, const char* suffix, TableCopy table) {
  const std::string key = std::to_string(id) + suffix;
  std::lock_guard lock(hashmap_mutex_);
  hashmap_[key] = std::move(table);
}

TableMap DomainRegistry::hashmap() const {
  std::lock_guard lock(hashmap_mutex_);
  // The copy is taken under the lock, so the caller can iterate it without holding hashmap_mutex_.
  return hashmap_;
}

DomainRegistry& domain_registry() {
  static DomainRegistry registry;
  return registry;
}

}  // namespace tarvex
