/*
 * Lists the driver's domain directories as DriverDomain values. The scan callback skips unreadable
 * entries and names that are not a canonical decimal id, reads name and state for the rest, and
 * returns true to keep scanning. A failed scan gives nullopt; otherwise the list comes back sorted
 * by id.
 */
#include "daemon/src/module_dir/driver_domains.h"

#include <algorithm>
#include <charconv>

#include "daemon/src/lib/domain_sysfs.h"

namespace tarvex {
namespace {

std::optional<uint32_t> id_of(const std::string& entry) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), id);
  // Comparing with to_string of the parsed value rejects forms that from_chars accepts, such as
  // "007", which parses to 7 but prints as "7"; an empty name fails the parse itself.
  if (ec != std::errc() || end != entry.data() + entry.size() || entry != std::to_string(id))
    return std::nullopt;
  return id;
}

// An attribute that cannot be read becomes empty text, so one broken attribute does not drop the
// whole domain.
std::string or_empty(Result<std::string> text) { return text ? std::move(text).value() : std::string(); }

}  // namespace

std::optional<std::vector<DriverDomain>> list_driver_domains() {
  std::vector<DriverDomain> domains;
  const Status listed = scan_domain_entries([&](const DomainDirEntry& entry) {
    if (!entry.readable) return true;
    if (auto id = id_of(entry.name)) {
      const DomainSysfsDir dir(*id);
      domains.push_back({*id, or_empty(dir.read_name()), or_empty(dir.read_value("state"))});
    }
    return true;
  });
  if (!listed.ok()) return std::nullopt;
  std::sort(domains.begin(), domains.end(),
            [](const DriverDomain& a, const DriverDomain& b) { return a.id < b.id; });
  return domains;
}

}  // namespace tarvex
