/*
 * Reads domain attributes and counters from sysfs and turns each kind of failure into the ending
 * that sysfs.h documents. Value attributes go through read_text, which requires UTF-8, while names
 * are read without that check. read_domain_snapshot combines these according to its parts bitmask.
 * Lookup by name scans the domains directory and parses each entry as an id before reading its
 * name.
 */
#include "cli/src/sysfs.h"

#include <algorithm>

#include <string_view>

#include "cli/src/parse_args.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/utf8.h"

namespace tarvex {
namespace {

constexpr char kStatisticsDir[] = "statistics/";

bool valid_utf8(std::string_view text) { return !first_invalid_utf8(text).has_value(); }

[[noreturn]] void attribute_unreadable(const std::string& error) {
  // An unreadable attribute ends the command through ExitRequest::ok, with status 0. An unlistable
  // directory instead ends with status 1 through fail.
  throw ExitRequest::ok("read_sysfs_domain_string failed " + error + "\n");
}

std::string domain_path(uint32_t id, const std::string& attribute) {
  return DOMAINS_SYSFS_DIR + std::to_string(id) + "/" + attribute;
}

std::string or_unreadable(Result<std::string> text) {
  if (!text) attribute_unreadable(text.error().message());
  return std::move(text).value();
}

// A value attribute, which must be text.
std::string read_text(const DomainSysfsDir& dir, const std::string& attribute) {
  std::string text = or_unreadable(dir.read_value(attribute));
  if (!valid_utf8(text)) attribute_unreadable("file did not contain valid UTF-8");
  return text;
}

}  // namespace

std::string read_sysfs_domain_name(uint32_t id) { return or_unreadable(DomainSysfsDir(id).read_name()); }

std::string read_sysfs_domain_string(uint32_t id, const std::string& attribute) {
  return read_text(DomainSysfsDir(id), attribute);
}

uint64_t read_statistics_value(uint32_t id, const std::string& counter) {
  const std::string attribute = kStatisticsDir + counter;
  const std::string text = read_sysfs_domain_string(id, attribute);
  const std::optional<uint64_t> value = parse_u64_dec(text);
  if (!value) {
    fatal("invalid counter \"" + escape_word(text) + "\" in " + domain_path(id, attribute) +
          ": not a decimal unsigned 64-bit number");
  }
  return *value;
}

void scan_domains_dir(const std::function<bool(const DomainDirEntry&)>& visit) {
  if (Status listed = scan_domain_entries(visit); !listed.ok())
    fail("read dir fail " + listed.message() + "\n");
}

uint32_t domain_id_from_entry(const std::string& entry_name) {
  if (!valid_utf8(entry_name)) {
    fatal(std::string("entry of ") + DOMAINS_SYSFS_DIR + " is not valid UTF-8");
  }
  const std::optional<uint32_t> id = parse_u32_dec(entry_name);
  if (!id) {
    fatal("invalid domain id \"" + escape_word(entry_name) + "\" in " + DOMAINS_SYSFS_DIR +
          ": not a decimal unsigned 32-bit number");
  }
  return *id;
}

std::optional<uint32_t> get_id_from_name(const std::string& name) {
  std::optional<uint32_t> found;
  scan_domains_dir([&](const DomainDirEntry& entry) {
    // Unreadable entries are skipped here, so one bad entry does not stop a lookup by name.
    if (!entry.readable) return true;
    const uint32_t id = domain_id_from_entry(entry.name);
    if (read_sysfs_domain_name(id) != name) return true;
    found = id;
    // Returning false stops the scan, so the first match in directory order wins over any later
    // domain with the same name.
    return false;
  });
  return found;
}

DomainInfo DomainInfo::get_domain_info(uint32_t id) {
  DomainInfo info;
  const DomainSysfsDir dir(id);
  info.id = std::to_string(id);
  info.name = or_unreadable(dir.read_name());
  info.state = read_text(dir, "state");
  info.cpus_assigned_list = read_text(dir, "cpus_assigned_list");
  info.cpus_failed_list = read_text(dir, "cpus_failed_list");
  return info;
}

DomainSnapshot read_domain_snapshot(uint32_t id, unsigned parts) {
  DomainSnapshot snapshot;
  if (parts & kSnapshotCounters) snapshot.stats = DomainStatInfo::get_domain_stat_info(id);
  if (parts & kSnapshotTable) {
    snapshot.info = DomainInfo::get_domain_info(id);
  } else {
    snapshot.info.id = std::to_string(id);
    snapshot.info.name = read_sysfs_domain_name(id);
  }
  // Neither branch checks the name for UTF-8, so this flag is the only place the check is
  // enforced.
  if ((parts & kSnapshotTextName) && !valid_utf8(snapshot.info.name))
    attribute_unreadable("file did not contain valid UTF-8");
  return snapshot;
}

std::optional<uint32_t> selected_domain(const ArgMap& args) {
  // --id wins even when --name is also given. An --id that does not parse stops in
  // parse_u32_option before any scan.
  if (const auto id = get_arg_value(args, "--id")) return parse_u32_option("--id", *id);
  const auto name = get_arg_value(args, "--name");
  if (!name) return std::nullopt;
  const std::optional<uint32_t> found = get_id_from_name(*name);
  // Falling back to domain 0 would print another domain's counters as if
  // they were the named one's.
  if (!found) fail("no domain named \"" + escape_word(*name) + "\"\n");
  return found;
}

DomainStatInfo DomainStatInfo::get_domain_stat_info(uint32_t id) {
  // Read in the names' order, so that of several bad counters the same one
  // is reported whatever order the reports list them in.
  std::array<CounterField, kExitCounters.size()> by_name = kExitCounters;
  // Sorting by name gives hypercall, maintenance, management, mmio, psci, smccc, total, virt_irq,
  // virt_sgi, which is the field order of DomainStatInfo.
  std::sort(by_name.begin(), by_name.end(),
            [](const CounterField& a, const CounterField& b) { return a.name < b.name; });
  DomainStatInfo s;
  // Each value is stored through its member pointer, so one array entry decides both which file is
  // read and which field is set.
  for (const CounterField& c : by_name) s.*c.value = read_statistics_value(id, std::string(c.name));
  return s;
}

}  // namespace tarvex
