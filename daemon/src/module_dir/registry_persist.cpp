#include "daemon/src/module_dir/registry_persist.h"

#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/registry_file.h"
#include "daemon/src/module_dir/tarvex.h"

namespace tarvex {

std::string current_boot_key() {
  const std::optional<std::vector<uint8_t>> bytes = read_whole_file(kBootIdPath);
  if (!bytes) return {};
  std::string key(bytes->begin(), bytes->end());
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key.substr(0, kBootKeyLen);
}

namespace {

RegistrySnapshot snapshot_registry(const DomainRegistry& registry,
                                   std::optional<uint32_t> in_flight) {
  RegistrySnapshot snapshot;
  snapshot.boot_key = current_boot_key();
  if (registry.tarvex_mem()) snapshot.hv_mem_size = registry.tarvex_mem_size();
  snapshot.in_flight = in_flight;
  for (const auto& entry : registry.domains()) {
    StoredDomain d;
    d.record = entry->record;
    d.memory_regions = *entry->memory_regions;
    if (entry->pci_devices) d.pci_devices = *entry->pci_devices;
    snapshot.domains.push_back(std::move(d));
  }
  return snapshot;
}

// The state file's bytes for the daemon's registry as it stands.
std::vector<uint8_t> registry_bytes(std::optional<uint32_t> in_flight)
    REQUIRES(operation_lock()) {
  return encode_registry(snapshot_registry(domain_registry(), in_flight));
}

void save(std::span<const uint8_t> bytes) {
  if (Status error = write_file_atomically(kRegistryStatePath, bytes); !error.ok())
    out("registry: state not saved: " + error.message() + "\n");
}

}  // namespace

void persist_registry(std::optional<uint32_t> in_flight) { save(registry_bytes(in_flight)); }

RegistryChange::RegistryChange(uint32_t msg_type)
    : marked_(msg_type == static_cast<uint32_t>(MsgType::Enable)) {
  if (marked_)
    persist_registry(msg_type);
  else
    before_ = registry_bytes(std::nullopt);
}

void RegistryChange::finish() {
  const std::vector<uint8_t> after = registry_bytes(std::nullopt);
  if (marked_ || after != before_) save(after);
}

}  // namespace tarvex
