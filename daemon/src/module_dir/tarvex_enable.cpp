// Enable places the firmware image and the system configuration into the
// hypervisor memory and then asks the driver to start the hypervisor:
//
//   mapping:  [0, L) firmware image (cpu_count = online CPUs)
//             [L, M) zero, except [N, N+S) the configuration's first S bytes
//   where M is the hypervisor memory size, L the image length,
//   N = base_size + per_cpu_size * CPUs, S the configuration size.
//
// The root domain's record is built from the descriptor inside that copy.
// Once the driver has accepted the memory-map request, everything Enable
// sets up is held by an EnableSteps value; any way out other than success
// (a refusal, or the daemon ending on a missing firmware file) takes it
// down again, so the driver is never left mapped with the hypervisor off.
// A refused Enable that got no further than the memory-map request touches
// nothing: the hypervisor of an earlier Enable may be running on it.
//
// Disable takes the root domain's PCI devices back, switches the hypervisor
// off and releases the mapping. A refused disable request hands the PCI
// devices back to the root, which keeps running.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "daemon/src/lib/config_check.h"
#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/module_dir/firmware.h"
#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/hv_memory.h"
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {

namespace {

namespace cfg = config;


uint64_t online_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 1;
}

struct Placement {
  uint64_t config_offset;  // N
  uint32_t config_size;    // S
  std::string refusal;     // why the image and the configuration do not fit; empty when they do
};

// The firmware signature, size and space checks, in their fixed order.
Placement place(std::span<const uint8_t> firmware, std::span<const uint8_t> system_fixed,
                uint64_t cpus, uint64_t memory_size) {
  const std::string m = std::to_string(memory_size);
  if (!has_firmware_signature(firmware))
    return {0, 0, "tarvex: Not a hypervisor firmware image\n"};
  if (firmware.size() >= memory_size) {
    return {0, 0, "tarvex: firmware image (" + std::to_string(firmware.size()) +
                      " bytes) does not fit the hypervisor memory (" + m + " bytes)\n"};
  }
  const uint64_t n = load_le<uint64_t>(firmware, kFirmwareBaseSizeOffset) +
                     load_le<uint64_t>(firmware, kFirmwarePerCpuSizeOffset) * cpus;
  if (n >= memory_size) {
    return {0, 0, "tarvex: hypervisor needs " + std::to_string(n) + " bytes for " +
                      std::to_string(cpus) + " CPUs, the hypervisor memory has " + m + "\n"};
  }
  const uint32_t s = cfg::system_config_size(system_fixed);
  if (s >= static_cast<uint32_t>(memory_size - n)) {
    return {0, 0, "tarvex: system configuration (" + std::to_string(s) +
                      " bytes) does not fit the hypervisor memory behind offset " +
                      std::to_string(n) + " (" + m + " bytes in all)\n"};
  }
  return {n, s, {}};
}

// What an Enable has set up since the driver accepted its memory-map
// request, on that request's descriptor. Unless succeeded() is called it is
// undone when this goes out of scope: the mapping, the driver's mapping,
// the root record.
class EnableSteps {
 public:
  // REQUIRES: `fd` stays open for the life of this value.
  explicit EnableSteps(int fd) : fd_(fd) {}
  EnableSteps(const EnableSteps&) = delete;
  EnableSteps& operator=(const EnableSteps&) = delete;
  ~EnableSteps() REQUIRES(operation_lock()) {
    if (!succeeded_) undo();
  }

  void succeeded() { succeeded_ = true; }

  std::optional<HvMapping> mapping;
  std::shared_ptr<DomainEntry> root;  // built, not yet in `domains`

 private:
  void undo() REQUIRES(operation_lock()) {
    DomainRegistry& registry = domain_registry();
    if (mapping && !mapping->unmap()) {
      out("tarvex unmap fail!!!\n");
      registry.set_driver_mapping_left(true);
    } else if (tarvex_mem_unmap_ioctl(fd_) != 0) {
      registry.set_driver_mapping_left(true);
    }
    if (root) registry.domain_delete(root);
  }

  int fd_;
  bool succeeded_ = false;
};

// Hands the root domain's PCI devices back after a refused disable request;
// a refusal of that is only reported.
void restore_root_pci(int fd) REQUIRES(operation_lock()) {
  const std::shared_ptr<DomainEntry>& root_domain = domain_registry().root_domain();
  if (!root_domain) return;
  // A root restarted daemons took back keeps its body through the state
  // file; one adopted from the driver, or kept by a version 1 file, has
  // none to hand the devices back from, and the driver must not read a
  // null address.
  if (root_domain->system_config.empty()) {
    out("tarvex: root PCI devices not handed back: no system configuration since restart\n");
    return;
  }
  const EnableInfo info{address_of(root_domain->system_config.data()),
                        address_of(&root_domain->record)};
  report_request(kPciAddRequest, tarvex_pci_add_ioctl(fd, &info));
}

// Our mapping, then the driver's. The answer is the unmap request's result;
// when the driver refuses it, the next Disable asks again.
int32_t release_memory(int fd) REQUIRES(operation_lock()) {
  DomainRegistry& registry = domain_registry();
  // Without a mapping (a daemon restarted under a running hypervisor) there
  // is nothing of ours to unmap, but the driver's mapping still goes.
  if (HvMapping* tarvex_mem = registry.tarvex_mem(); tarvex_mem && !tarvex_mem->unmap()) {
    out("tarvex unmap fail!!!\n");
    return 0;
  }
  const int32_t result = tarvex_mem_unmap_ioctl(fd);
  registry.set_driver_mapping_left(result != 0);
  return result;
}

}  // namespace

int32_t tarvex_enable(std::span<uint8_t> body) {
  if (auto refusal = cfg::check_system_config(body)) {
    out(cfg::system_refusal_line(*refusal));
    return ack_result(AckResult::Invalid);
  }
  std::array<uint8_t, cfg::kSystemFixedSize> fixed;
  std::copy_n(body.begin(), fixed.size(), fixed.begin());
  const uint64_t cpus = online_cpus();

  DomainRegistry& registry = domain_registry();
  UniqueFd map_fd = open_device();
  if (tarvex_mem_map_ioctl(map_fd.get(), fixed.data()) != 0)
    return ack_result(AckResult::MappingRefused);
  registry.set_driver_mapping_left(false);
  EnableSteps steps(map_fd.get());
  const uint64_t memory_size = load_le<uint64_t>(fixed, cfg::kHypervisorMemSizeOffset);
  steps.mapping = HvMapping::map(map_fd.get(), memory_size);
  if (!steps.mapping) {
    out("map fail!!\n");
    return ack_result(AckResult::MappingRefused);
  }

  std::vector<uint8_t> firmware = read_firmware();
  if (firmware.size() < kFirmwareHeaderSize) {
    out("tarvex: firmware image too short (" + std::to_string(firmware.size()) +
        " bytes, its header needs " + std::to_string(kFirmwareHeaderSize) + ")\n");
    return ack_result(AckResult::Invalid);
  }
  store_le<uint32_t>(firmware, kFirmwareCpuCountOffset, static_cast<uint32_t>(cpus));
  const Placement at = place(firmware, fixed, cpus, memory_size);
  if (!at.refusal.empty()) {
    out(at.refusal);
    return ack_result(AckResult::Invalid);
  }

  std::span<uint8_t> mem = steps.mapping->bytes();
  std::copy(firmware.begin(), firmware.end(), mem.begin());
  std::fill(mem.begin() + static_cast<std::ptrdiff_t>(firmware.size()), mem.end(), 0);
  std::copy_n(body.begin(), at.config_size, mem.begin() + static_cast<std::ptrdiff_t>(at.config_offset));
  steps.mapping->flush(at.config_offset + at.config_size);
  firmware.clear();
  firmware.shrink_to_fit();

  steps.root = registry.domain_create(
      mem.subspan(at.config_offset + cfg::kRootDomainOffset, at.config_size - cfg::kRootDomainOffset),
      kRootDomainId);
  // Every allocation comes before the enable request: memory running out
  // (std::bad_alloc) then leaves EnableSteps to undo the mapping, and
  // nothing after the request can fail with the hypervisor left on.
  // A refused Disable hands the PCI devices back from this copy.
  steps.root->system_config.assign(body.begin(), body.end());
  registry.make_room();

  const EnableInfo info{address_of(body.data()), address_of(&steps.root->record)};
  UniqueFd enable_fd = open_device();
  UniqueFd pci_fd = open_device();
  if (int32_t result = tarvex_enable_ioctl(enable_fd.get(), &info); result != 0) return result;
  steps.root->record.id = kRootDomainId;
  registry.append(steps.root);
  registry.set_tarvex_mem(std::move(steps.mapping));
  steps.succeeded();

  report_request(kPciAddRequest, tarvex_pci_add_ioctl(pci_fd.get(), &info));
  return 0;
}

int32_t tarvex_disable() {
  DomainRegistry& registry = domain_registry();
  // A copy: the root leaves the registry below.
  const std::shared_ptr<DomainEntry> root_domain = registry.root_domain();
  UniqueFd fd = open_device();
  if (registry.driver_mapping_left() && !root_domain) return release_memory(fd.get());
  const DomainRecord* root = root_domain ? &root_domain->record : nullptr;
  if (int32_t result = tarvex_pci_remove_ioctl(fd.get(), root); result != 0) return result;
  if (int32_t result = tarvex_disable_ioctl(fd.get()); result != 0) {
    restore_root_pci(fd.get());
    return result;
  }
  const int32_t unmapped = release_memory(fd.get());
  if (root_domain) registry.domain_delete(root_domain);
  registry.set_tarvex_mem(std::nullopt);
  return unmapped;
}

}  // namespace tarvex
