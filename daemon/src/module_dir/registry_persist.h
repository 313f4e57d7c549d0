// Mirrors the registry (registered records with their table copies, the
// root record, the hypervisor memory size) into the state file after every
// change and before its acknowledgement, so that a daemon killed at any
// point leaves a file the next daemon can resolve (registry_restore.h).
//
// An operation that leaves the registry as it was (a refused Create, a
// Destroy of an unknown domain) writes nothing. Only an Enable marks itself
// in flight before it runs: a daemon that dies inside one may leave the
// driver holding a memory mapping the file does not mention, and the mark
// is what tells the next daemon to release it. Any other operation cut
// short leaves a file that still describes the registry before it, which
// restoring resolves against the driver the same way (a domain created but
// not recorded, or recorded but gone).
//
// Threads: callers serialise with the operations (the serving loop and the
// shutdown path hold the operation lock around each call).
#ifndef TARVEX_MODULE_DIR_REGISTRY_PERSIST_H_
#define TARVEX_MODULE_DIR_REGISTRY_PERSIST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/registry_store.h"

namespace tarvex {

// The boot id text without its line feed; empty when it cannot be read.
std::string current_boot_key();

// Writes the snapshot of the daemon's registry to kRegistryStatePath. A file that
// cannot be written costs only the survival of a crash: one line
// "registry: state not saved: <why>" and the daemon goes on.
void persist_registry(std::optional<uint32_t> in_flight = std::nullopt)
    REQUIRES(operation_lock());

// Brackets one operation of message type `msg_type` that may change the
// registry: construct it before the operation runs, call finish() once it
// has run and before its answer goes out.
// REQUIRES: the caller holds the operation lock from construction to finish().
class RegistryChange {
 public:
  explicit RegistryChange(uint32_t msg_type) REQUIRES(operation_lock());
  RegistryChange(const RegistryChange&) = delete;
  RegistryChange& operator=(const RegistryChange&) = delete;

  // Writes the registry when it differs from before, or when the operation
  // was marked in flight (the mark must be cleared).
  void finish() REQUIRES(operation_lock());

 private:
  std::vector<uint8_t> before_;
  bool marked_ = false;
};

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_PERSIST_H_
