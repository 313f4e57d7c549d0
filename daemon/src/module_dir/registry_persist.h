// Mirrors the registry (registered records with their table copies, the
// root record, the hypervisor memory size) into the state file in the state
// directory, so that a daemon that ends at any point, killed or by SIGINT,
// leaves a file the next daemon can resolve (registry_restore.h).
//
// No acknowledged change can be lost:
// - An operation that makes something the driver then holds (Enable: a
//   memory mapping; Create: a domain) first writes the registry marked with
//   it in flight. When that write fails the operation is refused before it
//   reaches the driver. A Create also prepares, beside the file, the same
//   registry marked as answered.
// - After the operation the registry is written when it changed (or to
//   clear the mark). When that write fails, a Create that succeeded puts
//   the prepared file in place by a rename, which needs no space: the file
//   then says that its domain was answered 0, and the next daemon keeps the
//   domain whatever its state. The write is retried at every later message
//   (retry_if_behind) and at the end of the daemon.
// - Destroy and Disable go ahead whatever the file: a file still naming a
//   domain or mapping the driver no longer has is resolved against the
//   driver (dropped), so nothing they do can be lost.
// The reason for a failing write is logged once per failing streak
// ("registry: state not saved: <why>"), and one line says when writing
// works again ("registry: state saved again").
//
// Threads: callers serialise with the operations (the serving loop, the
// start-up restore and the shutdown paths hold the operation lock).
#ifndef TARVEX_MODULE_DIR_REGISTRY_PERSIST_H_
#define TARVEX_MODULE_DIR_REGISTRY_PERSIST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/registry_file.h"
#include "daemon/src/module_dir/registry_store.h"

namespace tarvex {

// Beside the state file: the registry as it must read once the Create in
// flight has been answered 0.
inline constexpr char kAnsweredSuffix[] = ".answered";

// The largest state file read: far above any registry a board can hold
// (a domain's two tables come from one configuration, itself bounded), so
// a larger file is set aside unread instead of filling the memory.
inline constexpr uint64_t kMaxStateFileSize = uint64_t{64} << 20;

// Opens the state directory kStateDir (made when missing) for the life of
// the process. The error's message is the one-line refusal.
// REQUIRES: called once, before anything below.
Status open_state_dir();

// The directory opened by open_state_dir().
// REQUIRES: open_state_dir() succeeded.
const StateDir& state_dir();

// The boot id text without its line feed; empty when it cannot be read.
std::string current_boot_key();

// Writes the registry as it stands; true when the file now holds it (false
// also when memory ran out).
bool persist_registry() REQUIRES(operation_lock());

// Writes the registry when an earlier write failed.
void retry_if_behind() REQUIRES(operation_lock());

// Brackets one operation of message type `msg_type` that may change the
// registry: construct it before the operation runs (std::bad_alloc when
// memory runs out: the operation must not run; a mark it left in the file
// is resolved against the driver like any other); when refused(), answer
// AckResult::StateNotSaved (protocol.h) without running it; else call
// finish() once it has run and before its answer goes out.
// REQUIRES: the caller holds the operation lock from construction to finish().
class RegistryChange {
 public:
  explicit RegistryChange(uint32_t msg_type) REQUIRES(operation_lock());
  RegistryChange(const RegistryChange&) = delete;
  RegistryChange& operator=(const RegistryChange&) = delete;

  bool refused() const { return refused_; }

  // Writes the registry when it differs from before, or when the operation
  // was marked in flight (the mark must be cleared), or when an earlier
  // write failed. Throws nothing: a write that runs out of memory is a
  // failed write, retried later.
  void finish() REQUIRES(operation_lock());

 private:
  void write_outcome() REQUIRES(operation_lock());

  uint32_t msg_type_;
  std::vector<uint8_t> before_;
  bool marked_ = false;
  bool refused_ = false;
};

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_REGISTRY_PERSIST_H_
