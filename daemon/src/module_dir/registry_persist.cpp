#include "daemon/src/module_dir/registry_persist.h"

#include <memory>
#include <new>

#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/protocol.h"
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

std::unique_ptr<StateDir>& held_state_dir() {
  static std::unique_ptr<StateDir> dir;
  return dir;
}

// Whether the last write failed: the file is behind the registry.
bool behind = false;

RegistrySnapshot snapshot_registry(const DomainRegistry& registry) {
  RegistrySnapshot snapshot;
  snapshot.boot_key = current_boot_key();
  if (registry.tarvex_mem()) snapshot.hv_mem_size = registry.tarvex_mem_size();
  for (const auto& entry : registry.domains()) {
    StoredDomain d;
    d.record = entry->record;
    d.memory_regions = *entry->memory_regions;
    if (entry->pci_devices) d.pci_devices = *entry->pci_devices;
    d.system_config = stored_system_config(entry->system_config);
    snapshot.domains.push_back(std::move(d));
  }
  return snapshot;
}

// The state file's bytes for the daemon's registry as it stands, marked
// with an operation in flight when one is given.
std::vector<uint8_t> registry_bytes(std::optional<uint32_t> in_flight = std::nullopt,
                                    bool answered = false)
    REQUIRES(operation_lock()) {
  RegistrySnapshot snapshot = snapshot_registry(domain_registry());
  snapshot.in_flight = in_flight;
  snapshot.in_flight_answered = answered;
  return encode_registry(snapshot);
}

// Logs the first failure of a streak and the first success after one.
bool note(const Status& written) {
  if (!written.ok()) {
    if (!behind) out("registry: state not saved: " + written.message() + "\n");
    behind = true;
    return false;
  }
  if (behind) out("registry: state saved again\n");
  behind = false;
  return true;
}

bool save(std::span<const uint8_t> bytes) { return note(state_dir().write(kRegistryStateName, bytes)); }

const std::string kAnsweredName = std::string(kRegistryStateName) + kAnsweredSuffix;

}  // namespace

Status open_state_dir() {
  Result<std::optional<StateDir>> dir = StateDir::open(kStateDir, /*create=*/true);
  if (!dir) return dir.error();
  held_state_dir() = std::make_unique<StateDir>(std::move(**dir));
  return Status::OK();
}

const StateDir& state_dir() { return *held_state_dir(); }

// The failure a write that ran out of memory is logged with.
Status no_memory() { return Status::Error("out of memory"); }

bool persist_registry() {
  try {
    return save(registry_bytes());
  } catch (const std::bad_alloc&) {
    return note(no_memory());
  }
}

void retry_if_behind() {
  if (behind) persist_registry();
}

RegistryChange::RegistryChange(uint32_t msg_type)
    : msg_type_(msg_type),
      marked_(msg_type == static_cast<uint32_t>(MsgType::Enable) ||
              msg_type == static_cast<uint32_t>(MsgType::Create)) {
  before_ = registry_bytes();
  if (!marked_) {
    retry_if_behind();
    return;
  }
  refused_ = !save(registry_bytes(msg_type));
  if (!refused_ && msg_type == static_cast<uint32_t>(MsgType::Create))
    refused_ = !note(state_dir().write(kAnsweredName, registry_bytes(msg_type, true)));
  if (refused_) state_dir().remove(kAnsweredName);
}

void RegistryChange::finish() {
  try {
    write_outcome();
  } catch (const std::bad_alloc&) {
    // Retried at the next message and at the end. A Create's answered
    // file is what the next daemon should read meanwhile: should the
    // Create not have made its domain, the driver's view drops it.
    note(no_memory());
    if (marked_ && msg_type_ == static_cast<uint32_t>(MsgType::Create))
      static_cast<void>(state_dir().rename(kAnsweredName, kRegistryStateName));
  }
  state_dir().remove(kAnsweredName);
}

void RegistryChange::write_outcome() {
  const std::vector<uint8_t> after = registry_bytes();
  const bool changed = after != before_;
  if ((marked_ || changed || behind) && !save(after) && marked_ && changed &&
      msg_type_ == static_cast<uint32_t>(MsgType::Create)) {
    // The domain exists and is answered 0 next: the file must say so.
    if (Status error = state_dir().rename(kAnsweredName, kRegistryStateName); !error.ok())
      out("registry: state not saved: " + error.message() + "\n");
  }
}

}  // namespace tarvex
