// The simulated driver (devsim, preloaded into the fuzz target) as the
// daemon's operations see it inside one fuzz process: one sandbox for the
// life of the process, and a way back to a driver that is off between two
// inputs, so that every input starts from the same state.
//
// REQUIRES: the process runs with LD_PRELOAD naming the devsim library
// (scripts/fuzz sets it); start() refuses to go on otherwise.
#ifndef TARVEX_FUZZ_SIMULATED_DRIVER_H_
#define TARVEX_FUZZ_SIMULATED_DRIVER_H_

#include <cstdint>
#include <span>

#include "daemon/src/module_dir/operation_lock.h"

namespace tarvex::fuzz {

// Creates the sandbox (in $TARVEX_FUZZ_SANDBOX_PARENT, else /tmp) with a
// firmware image and the daemon's state directory, points the preloaded library
// at it and proves that "/dev/tarvex" now resolves to the sandbox's device
// file; aborts with a message when it does not. Idempotent.
void start_simulated_driver();

// Brings daemon and driver back to Off: guests destroyed, hypervisor
// disabled. When that does not lead back (a model left mapped or with
// domains), both sides are wiped: the daemon's registry and mapping are
// forgotten and the model restarts as a freshly loaded driver. Cheap when
// no driver request was issued since the last reset (the journal tells).
// The journal is dropped so that long runs do not fill the disk.
void reset_to_off() REQUIRES(operation_lock());

// Brings daemon and driver to On with no guest: guests destroyed, and the
// sample enabled afresh when the root domain is not all that is left.
void reset_to_on() REQUIRES(operation_lock());

// Enables the hypervisor with the sample system configuration; aborts when
// the driver refuses (the sample must always pass).
void enable_sample() REQUIRES(operation_lock());

// Hypervisor memory sizes above this are not tried: each would be filled
// with zeros in a sandbox file, which costs time and disk, not coverage.
inline constexpr uint64_t kMaxFuzzedHypervisorMemory = uint64_t{8} << 20;

// Whether an Enable body asks for more hypervisor memory than the limit.
bool asks_too_much_memory(std::span<const uint8_t> system_config);

}  // namespace tarvex::fuzz

#endif  // TARVEX_FUZZ_SIMULATED_DRIVER_H_
