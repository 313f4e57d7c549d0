// The driver's sysfs tree as the tool reads it (daemon/src/lib/domain_sysfs.h
// has the tree and the rule for what an attribute says), and the snapshot
// of one domain the status commands print, as text or as JSON.
//
// Failures end the command through ExitRequest, with the statuses the tool
// documents: an unreadable attribute is status 0 (after its message), an
// unlistable domains directory status 1, a malformed id or counter a fatal
// stop (101).
#ifndef TARVEX_CLI_SYSFS_H_
#define TARVEX_CLI_SYSFS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/utils.h"
#include "daemon/src/lib/domain_sysfs.h"
#include "daemon/src/lib/fixed_paths.h"

namespace tarvex {

// Reads DOMAINS_SYSFS_DIR + id + "/" + attribute whole and returns its
// value (value_text: white space at its end removed, leading white space
// stays). A file that cannot be opened or read, or is not valid UTF-8, ends
// the command with "read_sysfs_domain_string failed <error>\n", status 0.
std::string read_sysfs_domain_string(uint32_t id, const std::string& attribute);

// The domain's "name" (name_text), failing as read_sysfs_domain_string
// does but without the UTF-8 requirement: names come from outside and are
// shown escaped, so that one bad name hides no other domain.
std::string read_sysfs_domain_name(uint32_t id);

// The counter "statistics/<counter>" of domain `id` as a decimal unsigned
// 64-bit number; a text that does not parse is a fatal stop.
uint64_t read_statistics_value(uint32_t id, const std::string& counter);

// scan_domain_entries; a directory that cannot be listed ends the command
// with "read dir fail <error>\n", status 1.
void scan_domains_dir(const std::function<bool(const DomainDirEntry&)>& visit);

// The domain id a directory entry names; a name that is not valid UTF-8 or
// not a decimal unsigned 32-bit number is a fatal stop.
uint32_t domain_id_from_entry(const std::string& entry_name);

// The id of the first domain, in directory order, whose "name" attribute
// equals `name` byte for byte; nullopt when no domain has it. Reads the
// "name" of every domain it passes (an unreadable one ends the command as
// read_sysfs_domain_name says).
std::optional<uint32_t> get_id_from_name(const std::string& name);

// One domain as "display" shows it.
struct DomainInfo {
  std::string id;  // decimal, as formatted from the number
  std::string name;
  std::string state;
  std::string cpus_assigned_list;
  std::string cpus_failed_list;

  // Reads "name" (read_sysfs_domain_name), "state",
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

  // Reads all nine counters, in the order of the fields above (their
  // names' order).
  static DomainStatInfo get_domain_stat_info(uint32_t id);
};

// One exit counter: its file name under "statistics/" and its field.
struct CounterField {
  std::string_view name;
  uint64_t DomainStatInfo::*value;
};

// The nine counters in the order every report lists them (the tables,
// the JSON documents, tarvexctl's info and metrics). The one list of them.
inline constexpr std::array<CounterField, 9> kExitCounters = {{
    {"vmexits_total", &DomainStatInfo::vmexits_total},
    {"vmexits_virt_irq", &DomainStatInfo::vmexits_virt_irq},
    {"vmexits_virt_sgi", &DomainStatInfo::vmexits_virt_sgi},
    {"vmexits_hypercall", &DomainStatInfo::vmexits_hypercall},
    {"vmexits_mmio", &DomainStatInfo::vmexits_mmio},
    {"vmexits_maintenance", &DomainStatInfo::vmexits_maintenance},
    {"vmexits_management", &DomainStatInfo::vmexits_management},
    {"vmexits_psci", &DomainStatInfo::vmexits_psci},
    {"vmexits_smccc", &DomainStatInfo::vmexits_smccc},
}};

// What "display" and "stats" show of one domain, read whole before anything
// is printed; the text and JSON printers take it as it is.
struct DomainSnapshot {
  DomainInfo info;       // id and name always; the rest with kSnapshotTable
  DomainStatInfo stats;  // with kSnapshotCounters
};
enum SnapshotParts : unsigned {
  kSnapshotTable = 1,     // state and the two CPU lists
  kSnapshotCounters = 2,  // the nine counters
  kSnapshotTextName = 4,  // the name must be UTF-8 (as every other value)
};

// Reads the counters (when asked), then "name", then the table's
// attributes (when asked), each failing as read_sysfs_domain_string says.
DomainSnapshot read_domain_snapshot(uint32_t id, unsigned parts);

// The domain that "--id" or "--name" selects ("--id" first, the directory
// then not scanned); nullopt when neither is given. An id that does not
// parse is a fatal stop; a name no domain has ends the command with
// "no domain named "<name>"\n", status 1.
std::optional<uint32_t> selected_domain(const ArgMap& args);

}  // namespace tarvex

#endif  // TARVEX_CLI_SYSFS_H_
