// The hypervisor-wide requests: the memory mapping, enable and disable, the
// root domain's PCI devices and the debug switch.
//
// Enable checks what a real hypervisor would find when it starts: the
// firmware at the start of hypervisor memory (read back from the device
// file, which backs the caller's shared mapping) with the online CPU count
// in its header, and the configuration copied to offset
// N = base_size + per_cpu_size * cpu_count, byte for byte equal to the
// configuration the caller passed. The configuration is read once: the
// fixed part, which gives the size of the rest, then only the rest, so that
// every length comes from the one copy the checks see, whatever the caller
// writes meanwhile.
#include <unistd.h>

#include <cerrno>

#include "devsim/src/config_sizes.h"
#include "devsim/src/requests.h"
#include "devsim/src/sandbox_files.h"
#include "devsim/src/sys_file.h"
#include "devsim/src/user_memory.h"
#include "wire/tarvex_wire.h"

namespace tarvex::devsim {
namespace {

constexpr std::size_t kMemSizeOffset = 28;
constexpr std::size_t kFirmwareHeaderSize = 52;
constexpr std::size_t kFirmwareCpuCountOffset = 48;
// The largest hypervisor memory the simulated machine reserves; the device
// file behind it is real disk space once the caller zero-fills it.
constexpr std::uint64_t kMaxHypervisorMemory = 256ull << 20;

struct EnableInfo {
  std::uint64_t config = 0;
  std::uint64_t root = 0;
};

int read_enable_info(RequestContext& ctx, EnableInfo& info) {
  Bytes raw;
  if (!read_user(ctx.arg, 16, raw)) return -EFAULT;
  info.config = u64_at(raw, 0);
  info.root = u64_at(raw, 8);
  ctx.fields.add_hex("config", info.config);
  ctx.fields.add_hex("root", info.root);
  return 0;
}

// The hypervisor memory holds the firmware and, at its offset, the
// configuration `config`.
int check_placement(RequestContext& ctx, const Bytes& config) {
  Bytes header;
  if (!read_device(0, kFirmwareHeaderSize, header) || !starts_with(header, "QLTARVEX", 8))
    return -EINVAL;
  std::uint32_t cpu_count = u32_at(header, kFirmwareCpuCountOffset);
  ctx.fields.add("cpu_count", cpu_count);
  if (cpu_count != static_cast<std::uint64_t>(sysconf(_SC_NPROCESSORS_ONLN))) return -EINVAL;
  std::uint64_t base = u64_at(header, 8), per_cpu = u64_at(header, 16);
  if (per_cpu != 0 && cpu_count > (UINT64_MAX - base) / per_cpu) return -EINVAL;
  std::uint64_t offset = base + per_cpu * cpu_count;
  ctx.fields.add_hex("config_offset", offset);
  if (offset > ctx.state.mem_size || config.size() > ctx.state.mem_size - offset) return -EINVAL;
  Bytes placed;
  if (!read_device(offset, config.size(), placed) || placed != config) return -EINVAL;
  return 0;
}

}  // namespace

int handle_mem_map(RequestContext& ctx) {
  Bytes fixed;
  if (!read_user(ctx.arg, kSystemFixedSize, fixed)) return -EFAULT;
  std::uint64_t size = u64_at(fixed, kMemSizeOffset);
  ctx.fields.add("mem_size", size);
  if (ctx.state.mapped) return -EBUSY;
  if (size == 0) return -EINVAL;
  if (size > kMaxHypervisorMemory || !resize_device(size)) return -ENOMEM;
  ctx.state.mapped = true;
  ctx.state.mem_size = size;
  return 0;
}

int handle_mem_unmap(RequestContext& ctx) {
  if (ctx.state.enabled) return -EBUSY;
  if (!ctx.state.mapped) return -EINVAL;
  resize_device(0);
  ctx.state.mapped = false;
  ctx.state.mem_size = 0;
  return 0;
}

int handle_enable(RequestContext& ctx) {
  EnableInfo info;
  if (int r = read_enable_info(ctx, info)) return r;
  if (ctx.state.enabled) return -EBUSY;
  if (!ctx.state.mapped) return -EINVAL;
  Bytes config;
  if (!read_user(info.config, kSystemFixedSize, config)) return -EFAULT;
  if (!starts_with(config, "JHSYST", 6)) return -EINVAL;
  std::uint64_t size = kSystemFixedSize + tables_size(config, kRootDescriptorOffset);
  ctx.fields.add("config_size", size);
  if (size > ctx.state.mem_size) return -EINVAL;
  // Only the rest is read again: the fixed part, which gave the size and
  // gives the CPU table's length, is the copy already checked.
  Bytes rest;
  if (!read_user(info.config + kSystemFixedSize, static_cast<std::size_t>(size) - kSystemFixedSize,
                 rest))
    return -EFAULT;
  config.insert(config.end(), rest.begin(), rest.end());
  if (int r = check_placement(ctx, config)) return r;

  // The table sizes include the CPU table's length: it lies inside the copy.
  std::uint32_t cpu_set_size = u32_at(config, kRootDescriptorOffset + kCpuSetSizeOffset);
  auto cpus = CpuSet::from_bytes(
      std::span(config).subspan(kSystemFixedSize, cpu_set_size));
  if (!cpus || cpus->empty()) return -EINVAL;
  Bytes record;
  if (!read_user(info.root, kDomainRecordSize, record)) return -EFAULT;

  DomainModel root;
  root.id = 0;
  root.state = kRunning;
  root.name = text_at(record, TARVEX_RECORD_NAME, TARVEX_RECORD_NAME_SIZE);
  root.cpus = *cpus;
  ctx.fields.add("name", root.name);
  ctx.fields.add("cpus", root.cpus.to_list());
  ctx.state.domains[0] = root;
  ctx.state.enabled = true;
  return 0;
}

int handle_disable(RequestContext& ctx) {
  if (!ctx.state.enabled) return -EINVAL;
  ctx.fields.add("guests", ctx.state.domains.size() - ctx.state.domains.count(0));
  if (ctx.state.domains.size() > ctx.state.domains.count(0)) return -EBUSY;
  ctx.state.domains.erase(0);
  ctx.state.enabled = false;
  ctx.state.root_pci_held = false;
  return 0;
}

int handle_pci_add(RequestContext& ctx) {
  EnableInfo info;
  if (int r = read_enable_info(ctx, info)) return r;
  if (!ctx.state.enabled) return -EINVAL;
  Bytes config;
  if (!read_user(info.config, kSystemFixedSize, config)) return -EFAULT;
  ctx.fields.add("pci_devices", u32_at(config, kRootDescriptorOffset + 68));
  ctx.state.root_pci_held = true;
  return 0;
}

// The argument is the root domain's record itself; a null one names no
// root, which the driver refuses like any record that is not the root's.
int handle_pci_remove(RequestContext& ctx) {
  ctx.fields.add_hex("root", ctx.arg);
  if (ctx.arg == 0) return -EINVAL;
  Bytes id_info;
  if (!read_user(ctx.arg, 8, id_info)) return -EFAULT;
  ctx.fields.add("id", u32_at(id_info, 0));
  if (u32_at(id_info, 0) != 0 || u32_at(id_info, 4) != 0 || !ctx.state.enabled) return -EINVAL;
  ctx.state.root_pci_held = false;
  return 0;
}

int handle_debug(RequestContext& ctx) {
  Bytes value;
  if (!read_user(ctx.arg, 4, value)) return -EFAULT;
  std::uint32_t on = u32_at(value, 0);
  ctx.fields.add("value", on);
  if (on > 1) return -EINVAL;
  ctx.state.debug = on == 1;
  write_file_atomic(in_sandbox("/devsim/debug"), on ? "on\n" : "off\n");
  return 0;
}

}  // namespace tarvex::devsim
