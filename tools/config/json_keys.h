// The keys of the JSON form of a configuration, shared by the printer
// (`show --format json`) and the description reader (`new --from`), so that
// a printed document is itself a description of the same bytes.
//
// Top level: "format_version" (see below), "kind" ("system" or "domain"). A system has "signature",
// "revision", "hypervisor_memory_size", "root_domain" (a domain object) and
// the optional "reserved_8" / "reserved_36" (hex of the unread byte runs at
// 8 and 36). A domain's keys sit at the top level of a domain document and
// inside "root_domain". Either may end with "trailing" (hex of bytes after
// the last table). Texts that are not plain UTF-8 travel as "<key>_hex".
//
// Versions of the format ("format_version"):
//   1 (no key): numbers as JSON numbers, or strings as `new` reads them;
//   2: what `show --format json` prints: every 64-bit field (addresses,
//      sizes, region flags, hypervisor memory size) as a "0x" hex string,
//      since JSON numbers beyond 2^53 are not exact in most readers; the
//      32- and 16-bit fields and CPU numbers stay JSON numbers.
// `new` reads both; a later version is refused.
#ifndef TARVEX_TOOLS_CONFIG_JSON_KEYS_H_
#define TARVEX_TOOLS_CONFIG_JSON_KEYS_H_

#include <array>

#include "daemon/src/lib/config_fields.h"

namespace tarvex::configtool::keys {

inline constexpr int kFormatVersionNow = 2;
inline constexpr char kFormatVersion[] = "format_version";
inline constexpr char kKind[] = "kind";
inline constexpr char kSystem[] = "system";
inline constexpr char kDomain[] = "domain";
inline constexpr char kSignature[] = "signature";
inline constexpr char kHexSuffix[] = "_hex";
inline constexpr char kRevision[] = "revision";
inline constexpr char kReserved8[] = "reserved_8";
inline constexpr char kHypervisorMemory[] = "hypervisor_memory_size";
inline constexpr char kReserved36[] = "reserved_36";
inline constexpr char kRootDomain[] = "root_domain";
inline constexpr char kTrailing[] = "trailing";

inline constexpr char kReserved6[] = "reserved_6";
inline constexpr char kName[] = "name";
inline constexpr char kId[] = "id";
inline constexpr char kFlags[] = "flags";
inline constexpr char kCpus[] = "cpus";
inline constexpr char kCpuSetSize[] = "cpu_set_size";
inline constexpr char kReserved80[] = "reserved_80";
inline constexpr char kLoaderAddress[] = "loader_address";
inline constexpr char kReserved92[] = "reserved_92";
inline constexpr char kMemoryRegions[] = "memory_regions";
inline constexpr char kHostStart[] = "host_start";
inline constexpr char kGuestStart[] = "guest_start";
inline constexpr char kSize[] = "size";
inline constexpr char kRegionFlags[] = "flags";

// Keys of the pass-through tables, in config::TableIndex order; each holds
// an array of hex entries.
inline constexpr std::array<const char*, config::kTableCount> kTables = {
    "table3", "table4", "table5", "pci_devices", "table7", "table8"};

}  // namespace tarvex::configtool::keys

#endif  // TARVEX_TOOLS_CONFIG_JSON_KEYS_H_
