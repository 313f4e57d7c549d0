// Enable places the firmware image and the system configuration into the
// hypervisor memory and then asks the driver to start the hypervisor:
//
//   mapping:  [0, L) firmware image (cpu_count = online CPUs)
//             [L, M) zero, except [N, N+S) the configuration's first S bytes
//   where M is the hypervisor memory size, L the image length,
//   N = base_size + per_cpu_size * CPUs, S the configuration size.
//
// The root domain's record is built from the descriptor inside that copy.
// Nothing already done is undone when a later step is refused: the driver
// keeps its state and Disable (or the end of the daemon) releases it.
// Disable takes the root domain's PCI devices back, switches the hypervisor
// off and releases the mapping.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/module_dir/firmware.h"
#include "daemon/src/module_dir/hv_memory.h"
#include "daemon/src/module_dir/registry.h"
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {

namespace {

namespace cfg = config;

constexpr int32_t kRefused = -22;
constexpr int32_t kMapRefused = -16;

uint64_t online_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 1;
}

// The configuration checks made before the device is opened; the reason
// line when the body is refused, empty when it passes.
std::string check_system_config(std::span<const uint8_t> body) {
  if (body.size() < cfg::kSystemFixedSize) {
    return "tarvex: system configuration too short (" + std::to_string(body.size()) +
           " bytes, its fixed part needs " + std::to_string(cfg::kSystemFixedSize) + ")\n";
  }
  if (std::memcmp(body.data(), cfg::kSystemSignature, cfg::kSignatureLen) != 0)
    return "tarvex: Not a system configuration\n";
  if (load_le<uint16_t>(body, cfg::kRevisionOffset) != cfg::kRevision)
    return "tarvex: Configuration revision mismatch\n";
  // The tables measured in 64 bits: the format's 32-bit size could wrap
  // and let a huge count pass for a small one.
  const uint64_t needed =
      cfg::kRootDomainOffset + cfg::domain_tables(body.subspan(cfg::kRootDomainOffset)).end;
  if (needed > body.size() || needed != cfg::system_config_size(body)) {
    return "tarvex: system configuration shorter than its tables (" + std::to_string(body.size()) +
           " bytes, they need " + std::to_string(needed) + ")\n";
  }
  return {};
}

struct Placement {
  uint64_t config_offset;  // N
  uint32_t config_size;    // S
};

// The firmware signature, size and space checks, in their fixed order.
std::optional<Placement> place(std::span<const uint8_t> firmware,
                               std::span<const uint8_t> system_fixed, uint64_t cpus,
                               uint64_t memory_size) {
  if (std::memcmp(firmware.data(), kFirmwareSignature, kFirmwareSignatureLen) != 0)
    return std::nullopt;
  if (firmware.size() >= memory_size) return std::nullopt;
  const uint64_t n = load_le<uint64_t>(firmware, kFirmwareBaseSizeOffset) +
                     load_le<uint64_t>(firmware, kFirmwarePerCpuSizeOffset) * cpus;
  if (n >= memory_size) return std::nullopt;
  const uint32_t s = cfg::system_config_size(system_fixed);
  if (s >= static_cast<uint32_t>(memory_size - n)) return std::nullopt;
  return Placement{n, s};
}

}  // namespace

int32_t tarvex_enable(std::span<uint8_t> body) {
  if (std::string reason = check_system_config(body); !reason.empty()) {
    print_out(reason);
    return kRefused;
  }
  std::array<uint8_t, cfg::kSystemFixedSize> fixed;
  std::copy_n(body.begin(), fixed.size(), fixed.begin());
  const uint64_t cpus = online_cpus();

  UniqueFd map_fd = open_device();
  if (tarvex_mem_map_ioctl(map_fd.get(), fixed.data()) != 0) {
    tarvex_mem.reset();
    return kMapRefused;
  }
  const uint64_t memory_size = load_le<uint64_t>(fixed, cfg::kHypervisorMemSizeOffset);
  tarvex_mem = HvMapping::map(map_fd.get(), memory_size);
  if (!tarvex_mem) {
    print_out("map fail!!\n");
    return kMapRefused;
  }

  std::vector<uint8_t> firmware = read_firmware();
  if (firmware.size() < kFirmwareHeaderSize) {
    print_out("tarvex: firmware image too short (" + std::to_string(firmware.size()) +
              " bytes, its header needs " + std::to_string(kFirmwareHeaderSize) + ")\n");
    return kRefused;
  }
  store_le<uint32_t>(firmware, kFirmwareCpuCountOffset, static_cast<uint32_t>(cpus));
  const std::optional<Placement> at = place(firmware, fixed, cpus, memory_size);
  if (!at) return kRefused;

  std::span<uint8_t> mem = tarvex_mem->bytes();
  std::copy(firmware.begin(), firmware.end(), mem.begin());
  std::fill(mem.begin() + static_cast<std::ptrdiff_t>(firmware.size()), mem.end(), 0);
  std::copy_n(body.begin(), at->config_size, mem.begin() + static_cast<std::ptrdiff_t>(at->config_offset));
  tarvex_mem->flush(at->config_offset + at->config_size);
  firmware.clear();
  firmware.shrink_to_fit();

  root_domain = domain_create(
      mem.subspan(at->config_offset + cfg::kRootDomainOffset, at->config_size - cfg::kRootDomainOffset),
      kRootDomainId);

  const EnableInfo info{address_of(body.data()), address_of(&root_domain->record)};
  UniqueFd enable_fd = open_device();
  if (int32_t result = tarvex_enable_ioctl(enable_fd.get(), &info); result != 0) return result;
  root_domain->record.id = kRootDomainId;
  domains.push_back(root_domain);

  UniqueFd pci_fd = open_device();
  report_request(kPciAddRequest, tarvex_pci_add_ioctl(pci_fd.get(), &info));
  return 0;
}

int32_t tarvex_disable() {
  UniqueFd fd = open_device();
  const DomainRecord* root = root_domain ? &root_domain->record : nullptr;
  if (int32_t result = tarvex_pci_remove_ioctl(fd.get(), root); result != 0) return result;
  if (int32_t result = tarvex_disable_ioctl(fd.get()); result != 0) return result;

  // Without a mapping (a daemon restarted under a running hypervisor) there
  // is nothing of ours to unmap, but the driver's mapping still goes.
  if (tarvex_mem && !tarvex_mem->unmap()) {
    print_out("tarvex unmap fail!!!\n");
  } else {
    tarvex_mem_unmap_ioctl(fd.get());
  }
  if (root_domain) domain_delete(root_domain);
  tarvex_mem.reset();
  return 0;
}

}  // namespace tarvex
