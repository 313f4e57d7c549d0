// Mirrors the registry (registered records with their table copies, the
// root record, the hypervisor memory size) into the state file after every
// change and before its acknowledgement, and marks an operation that is in
// flight first, so that a daemon killed in the middle of one leaves a file
// the next daemon can resolve (registry_restore.h).
//
// Threads: callers serialise with the operations (the serving loop and the
// shutdown path hold the operation lock around each call).
#ifndef TARVEX_MODULE_DIR_REGISTRY_PERSIST_H_
#define TARVEX_MODULE_DIR_REGISTRY_PERSIST_H_

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/module_dir/registry_store.h"

namespace tarvex {

// The boot id text without its line feed; empty when it cannot be read.
std::string current_boot_key();

// The registry as it stands, stamped with the current boot key.
RegistrySnapshot snapshot_registry(std::optional<uint32_t> in_flight);

// Writes snapshot_registry(in_flight) to kRegistryStatePath. A file that
// cannot be written costs only the survival of a crash: one line
// "registry: state not saved: <why>" and the daemon goes on.
void persist_registry(std::optional<uint32_t> in_flight = std::nullopt);

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_PERSIST_H_
