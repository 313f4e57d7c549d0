// What the simulated driver remembers between requests: the hypervisor
// memory mapping, whether the hypervisor is enabled and holds the root's PCI
// devices, the domains with their
// CPUs, memory regions and exit counters, the debug flag and how often each
// request was called. It lives in the sandbox's devsim/state file as text,
// so it outlives the processes that issue requests, as a kernel driver's
// state outlives a daemon restart.
#ifndef TARVEX_DEVSIM_MODEL_STATE_H_
#define TARVEX_DEVSIM_MODEL_STATE_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devsim/src/cpu_set.h"

namespace tarvex::devsim {

// Domain states, as the get-info request returns them.
enum DomainState : int {
  kRunning = 0,
  kRunningLocked = 1,
  kCreated = 2,
  kShutDown = 3,
  kFailed = 4,
};
// The sysfs text of a state ("running", "created", ...).
const char* state_text(int state);

struct MemoryRegion {
  std::uint64_t host_start = 0;
  std::uint64_t guest_start = 0;
  std::uint64_t size = 0;
  std::uint64_t flags = 0;
};

// The exit counters of one domain, without the total (their sum).
inline constexpr const char* kCounterNames[] = {
    "vmexits_virt_irq",    "vmexits_virt_sgi",   "vmexits_hypercall",
    "vmexits_mmio",        "vmexits_maintenance", "vmexits_management",
    "vmexits_psci",        "vmexits_smccc",
};
inline constexpr std::size_t kCounterCount = std::size(kCounterNames);

struct DomainModel {
  std::uint32_t id = 0;
  int state = kCreated;
  std::string name;  // up to 32 bytes, no trailing zero bytes
  CpuSet cpus;
  std::vector<MemoryRegion> regions;
  std::array<std::uint64_t, kCounterCount> counters{};
};

struct ModelState {
  bool mapped = false;
  std::uint64_t mem_size = 0;  // of the mapping, when mapped
  bool enabled = false;
  // The hypervisor holds the root domain's PCI devices: from PCI-add to
  // PCI-remove.
  bool root_pci_held = false;
  bool debug = false;
  std::map<std::uint32_t, DomainModel> domains;  // the root is id 0
  std::map<std::string, std::uint64_t> calls;    // request name -> calls so far
};

std::string serialize(const ModelState& state);
// A missing or empty text is the state of a freshly loaded driver; nullopt
// when the text is damaged.
std::optional<ModelState> parse_state(const std::string& text);

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_MODEL_STATE_H_
