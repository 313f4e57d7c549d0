// plan_restore matches stored records to the driver's domains by id and
// name; restore_registry loads and checks the file, applies the plan to the
// daemon-wide registry and the driver, and writes the result back.
#include "daemon/src/module_dir/registry_restore.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/hv_memory.h"
#include "daemon/src/module_dir/registry_file.h"
#include "daemon/src/module_dir/registry_persist.h"
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {
namespace {

// Every line this file prints starts with this prefix.
constexpr char kLinePrefix[] = "registry: ";

// A linear scan for the first domain the driver reports with this id; nullptr when it reports
// none.
const DriverDomain* reported(const std::vector<DriverDomain>& driver, uint32_t id) {
  for (const DriverDomain& d : driver)
    if (d.id == id) return &d;
  return nullptr;
}

// The record of a domain known only from the driver: its id and name.
DomainRecord record_of(const DriverDomain& domain) {
  // Value-initialised, so every field but the id and the name is zero, including the table
  // addresses and counts.
  DomainRecord record{};
  record.id = domain.id;
  // At most kRecordNameLen - 1 bytes are copied, so the last byte keeps its zero and the name
  // stays terminated; a longer driver name is cut.
  std::memcpy(record.name, domain.name.data(), std::min(domain.name.size(), kRecordNameLen - 1));
  return record;
}

void log_line(const std::string& text) { out(kLinePrefix + text + "\n"); }

// A std::string, so that suffixes can be joined to it with +.
const std::string kStateName = kRegistryStateName;

// An earlier daemon's file in the working directory, moved into the state
// directory when it can be trusted there; its bytes, or nullopt.
std::optional<std::vector<uint8_t>> take_over_old_file() {
  // Used only in log lines; the file itself is reached through StateDir.
  const std::string old_path = std::string(WORK_DIR) + "/" + kStateName;
  Result<std::optional<StateDir>> old = StateDir::open(WORK_DIR, /*create=*/false);
  if (!old) {
    log_line("state file " + old_path + " not taken over: " + old.error().message());
    return std::nullopt;
  }
  if (!*old) return std::nullopt;
  // The size limit also holds here, so a file too large stays where it is, unread.
  Result<std::optional<std::vector<uint8_t>>> bytes = (*old)->read(kStateName, kMaxStateFileSize);
  if (!bytes) {
    log_line("state file " + old_path + " not taken over: " + bytes.error().message() +
             "; fix: remove it");
    return std::nullopt;
  }
  if (!*bytes) return std::nullopt;
  // The copy is written before the old file is removed, so a failed write leaves the old file in
  // place for the next start.
  if (Status error = state_dir().write(kStateName, **bytes); !error.ok()) {
    log_line("state file " + old_path + " not taken over: " + error.message());
    return std::nullopt;
  }
  (*old)->remove(kStateName);
  (*old)->remove(kStateName + ".tmp");
  log_line("state file " + old_path + " taken over");
  // The bytes are handed to load_usable, which decodes them exactly like the state directory's own
  // file.
  return std::move(*bytes);
}

// The stored snapshot when the file is usable; the file is set aside and
// an empty snapshot returned when it is not. `had_file`: whether there was
// one at all.
RegistrySnapshot load_usable(bool* had_file) {
  const StateDir& dir = state_dir();
  // Left by a daemon that ended inside a Create: the file's own mark holds.
  dir.remove(kStateName + kAnsweredSuffix);
  Result<std::optional<std::vector<uint8_t>>> read = dir.read(kStateName, kMaxStateFileSize);
  // The working directory is tried only when the state directory has no file at all. A read error
  // is not retried there, so it goes on to be set aside.
  if (read.ok() && !read->has_value()) read = take_over_old_file();
  *had_file = !read.ok() || read->has_value();
  if (!*had_file) return {};
  std::string reason;
  // Refused and damaged files both get ".bad"; only a file from another boot gets ".stale".
  const char* suffix = kDamagedSuffix;
  if (!read.ok()) {
    reason = "refused (" + read.error().message() + ")";
  } else if (Result<RegistrySnapshot> decoded = decode_registry(**read); !decoded) {
    reason = "damaged (" + decoded.error().message() + ")";
  } else if (decoded->boot_key != current_boot_key()) {
    reason = "from another boot";
    suffix = kStaleSuffix;
  } else {
    return std::move(decoded).value();
  }
  // The file is renamed rather than removed, so it stays for inspection. If the rename fails it is
  // only logged, and the daemon still starts with an empty snapshot.
  if (Status error = dir.rename(kStateName, kStateName + suffix); !error.ok())
    log_line("state file " + reason + ", not used; " + error.message());
  else
    log_line("state file " + reason + ", set aside as " + dir.path_of(kStateName + suffix));
  return {};
}

void adopt(const DriverDomain& domain) REQUIRES(operation_lock()) {
  DomainRegistry& registry = domain_registry();
  // The three empty arguments give no table copies and no system configuration; the record is
  // appended after those already registered.
  registry.append_restored(registry.domain_restore(record_of(domain), {}, {}, {}));
  log_line("domain " + std::to_string(domain.id) + " adopted from the driver");
}

// Destroys an unrecorded guest; adopts it when the driver refuses.
void destroy_or_adopt(int fd, const DriverDomain& domain) REQUIRES(operation_lock()) {
  const DomainRecord record = record_of(domain);
  // The driver reads the record through its address during the ioctl, so `record` must outlive the
  // call.
  const DomainDestroyInfo info{address_of(&record), domain_registry().root_cpu_set_address()};
  // With no open device (fd < 0) the guest is adopted instead, so it stays reachable.
  if (fd >= 0 && tarvex_domain_destroy_info_ioctl(fd, &info) == 0)
    log_line("domain " + std::to_string(domain.id) + " was never acknowledged, destroyed");
  else
    adopt(domain);
}

}  // namespace

RestorePlan plan_restore(const RegistrySnapshot& stored, const std::vector<DriverDomain>& driver) {
  RestorePlan plan;
  // Matches by id against what has been kept so far. Checking here makes the first entry with a
  // repeated id win; later copies are dropped. The second loop uses the same check to skip driver
  // domains already matched.
  auto kept = [&plan](uint32_t id) {
    return std::any_of(plan.keep.begin(), plan.keep.end(),
                       [id](const StoredDomain& d) { return d.record.id == id; });
  };
  for (const StoredDomain& d : stored.domains) {
    const DriverDomain* now = reported(driver, d.record.id);
    // Both the id and the name must match. Example: stored 3 "c" against driver 3 "other" puts 3
    // in dropped, and the next loop adopts it.
    if (now && now->name == name_in_field(d.record.name) && !kept(d.record.id))
      plan.keep.push_back(d);
    else
      plan.dropped.push_back(d.record.id);
  }
  // A Create answered 0 whose domain the file could not record.
  const bool create_answered =
      stored.in_flight == static_cast<uint32_t>(MsgType::Create) && stored.in_flight_answered;
  for (const DriverDomain& d : driver) {
    if (kept(d.id)) continue;
    // Only a non-root guest still in its created state is destroyed. Running or shut-down guests
    // and the root are adopted. While create_answered holds, every unrecorded created guest is
    // adopted, because the file does not say which one was answered.
    if (d.id != kRootDomainId && d.state == kCreatedStateText && !create_answered)
      plan.destroy.push_back(d);
    else
      plan.adopt.push_back(d);
  }
  const bool root_reported = reported(driver, kRootDomainId) != nullptr;
  // The size is remapped only for a kept root. A root adopted from the driver has no stored size
  // to map again.
  if (kept(kRootDomainId) && stored.hv_mem_size) plan.remap_size = stored.hv_mem_size;
  // Example: killed inside Enable before it enabled. No size is stored, Enable is in flight and no
  // root is reported, so the mapping is released.
  plan.release_mapping =
      !root_reported && (stored.hv_mem_size.has_value() ||
                         stored.in_flight == static_cast<uint32_t>(MsgType::Enable));
  return plan;
}

void restore_registry() {
  DomainRegistry& registry = domain_registry();
  bool had_file = false;
  const RegistrySnapshot stored = load_usable(&had_file);
  const auto driver = list_driver_domains();
  // If the driver cannot be listed, planning uses an empty list. Every stored domain is then
  // dropped, and nothing is destroyed or adopted.
  const RestorePlan plan = plan_restore(stored, driver.value_or(std::vector<DriverDomain>{}));

  for (const StoredDomain& d : plan.keep)
    registry.append_restored(
        registry.domain_restore(d.record, d.memory_regions, d.pci_devices, d.system_config));
  // The count is printed only when the file held any domains.
  if (!stored.domains.empty())
    log_line(std::to_string(plan.keep.size()) + " domains restored from " + kRegistryStatePath);
  for (uint32_t id : plan.dropped)
    log_line("domain " + std::to_string(id) + " is gone from the driver, dropped");
  for (const DriverDomain& d : plan.adopt)
    if (d.id == kRootDomainId) adopt(d);

  // Keeping and adopting need no device, so it is opened only for destroys, a remap or a release.
  const bool needs_device = !plan.destroy.empty() || plan.remap_size || plan.release_mapping;
  UniqueFd fd(needs_device ? ::open(TARVEX_DEVICE_PATH, O_RDWR | O_CLOEXEC) : -1);
  // The failure is logged once. The steps below check fd themselves: destroys become adoptions,
  // and the remap and the release are skipped.
  if (needs_device && !fd.valid())
    log_line(std::string("open ") + TARVEX_DEVICE_PATH + " fail, " + os_error_text(errno));

  for (const DriverDomain& d : plan.destroy) destroy_or_adopt(fd.get(), d);
  for (const DriverDomain& d : plan.adopt)
    if (d.id != kRootDomainId) adopt(d);
  if (plan.remap_size && fd.valid()) {
    registry.set_tarvex_mem(HvMapping::map(fd.get(), *plan.remap_size));
    // errno is read right after the failed map, before any other call can change it.
    if (!registry.tarvex_mem()) log_line("hypervisor memory not mapped again: " + os_error_text(errno));
  }
  if (plan.release_mapping && fd.valid()) {
    log_line("hypervisor is off: releasing the memory mapping left behind");
    tarvex_mem_unmap_ioctl(fd.get());
  }
  // A file that was present (even one set aside) is replaced by the resolved state. With no file
  // and no domains, nothing is written. A failed write is picked up by retry_if_behind.
  if (had_file || !registry.domains().empty()) persist_registry();
}

}  // namespace tarvex
