// The driver's sysfs tree as the tool reads it: one directory per domain
// under DOMAINS_SYSFS_DIR, named by the domain's id, holding text attributes
// and a "statistics/" directory of exit counters. Nothing is cached: every
// call reads the tree anew, so a domain may vanish between two reads.
//
// Failures end the command through ExitRequest, with the statuses the tool
// documents: an unreadable attribute is status 0 (after its message), an
// unlistable domains directory status 1, a malformed id or counter a fatal
// stop (101).
#ifndef TARVEX_CLI_SYSFS_H_
#define TARVEX_CLI_SYSFS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "daemon/src/lib/fixed_paths.h"

namespace tarvex {

// Reads DOMAINS_SYSFS_DIR + id + "/" + attribute whole and returns it with
// white space at its end removed (leading white space stays).
// A file that cannot be opened or read, or is not valid UTF-8, ends the
// command with "read_sysfs_domain_string failed <error>\n", status 0.
std::string read_sysfs_domain_string(uint32_t id, const std::string& attribute);

// read_sysfs_domain_string without the UTF-8 requirement: for the domain
// names, which come from outside and are shown escaped, so that one bad
// name hides no other domain.
std::string read_sysfs_domain_bytes(uint32_t id, const std::string& attribute);

// The counter "statistics/<counter>" of domain `id` as a decimal unsigned
// 64-bit number; a text that does not parse is a fatal stop.
uint64_t read_statistics_value(uint32_t id, const std::string& counter);

// One entry of the domains directory as the listing yields it; `readable`
// is false for an entry the listing failed to read (it has no name).
struct DomainDirEntry {
  bool readable;
  std::string name;
};

// Lists DOMAINS_SYSFS_DIR in the order the directory yields its entries
// ("." and ".." left out) and calls `visit` for each until it returns false.
// An unreadable entry is passed once and ends the listing.
// A directory that cannot be listed ends the command with
// "read dir fail <error>\n", status 1.
void scan_domains_dir(const std::function<bool(const DomainDirEntry&)>& visit);

// The domain id a directory entry names; a name that is not valid UTF-8 or
// not a decimal unsigned 32-bit number is a fatal stop.
uint32_t domain_id_from_entry(const std::string& entry_name);

// The id of the first domain, in directory order, whose "name" attribute
// equals `name` byte for byte; nullopt when no domain has it. Reads the
// "name" of every domain it passes (an unreadable one ends the command as
// read_sysfs_domain_bytes says).
std::optional<uint32_t> get_id_from_name(const std::string& name);

// One domain as "display" shows it.
struct DomainInfo {
  std::string id;  // decimal, as formatted from the number
  std::string name;
  std::string state;
  std::string cpus_assigned_list;
  std::string cpus_failed_list;

  // Reads "name" (as bytes, read_sysfs_domain_bytes), "state",
  // "cpus_assigned_list", "cpus_failed_list" in this order.
  static DomainInfo get_domain_info(uint32_t id);
};

// The exit counters of one domain, each totalled over all its CPUs.
struct DomainStatInfo {
  uint64_t vmexits_hypercall = 0;
  uint64_t vmexits_maintenance = 0;
  uint64_t vmexits_management = 0;
  uint64_t vmexits_mmio = 0;
  uint64_t vmexits_psci = 0;
  uint64_t vmexits_smccc = 0;
  uint64_t vmexits_total = 0;
  uint64_t vmexits_virt_irq = 0;
  uint64_t vmexits_virt_sgi = 0;

  // Reads all nine counters, in the order of the fields above.
  static DomainStatInfo get_domain_stat_info(uint32_t id);
};

}  // namespace tarvex

#endif  // TARVEX_CLI_SYSFS_H_
