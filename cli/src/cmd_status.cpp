// The status commands: "display" and "stats" read the driver's sysfs tree
// and never contact the daemon; "runningstate" asks the daemon with one
// GetInfo message.
#include "cli/src/cmd.h"
#include "cli/src/domain.h"
#include "cli/src/domain_name.h"
#include "cli/src/parse_args.h"
#include "cli/src/status_table.h"
#include "cli/src/sysfs.h"
#include "daemon/src/lib/client.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"

namespace tarvex {
namespace {

// Largest GetInfo answer that still means the domain runs (0 running,
// 1 running and locked).
constexpr int32_t kLastRunningState = 1;

}  // namespace

void Cmd::display() {
  bool header_printed = false;
  scan_domains_dir([&](const DomainDirEntry& entry) {
    if (!header_printed) {
      out(domain_table_header());
      header_printed = true;
    }
    if (entry.readable) {
      out(domain_table_row(DomainInfo::get_domain_info(domain_id_from_entry(entry.name))));
    }
    return true;
  });
}

void Cmd::stats(const ArgMap& args) {
  std::string id_text;
  if (const auto id = get_arg_value(args, "--id")) {
    id_text = *id;
  } else if (const auto name = get_arg_value(args, "--name")) {
    const std::optional<uint32_t> found = get_id_from_name(*name);
    // Falling back to domain 0 would print another domain's counters as if
    // they were the named one's.
    if (!found) fail("no domain named \"" + escape_word(*name) + "\"\n");
    id_text = std::to_string(*found);
  } else {
    help();
    return;
  }
  const uint32_t id = parse_u32_option("--id", id_text);
  // Every counter is read before anything is printed: a missing one leaves
  // no partial table behind.
  const DomainStatInfo stats = DomainStatInfo::get_domain_stat_info(id);
  const std::string name = read_sysfs_domain_string(id, "name");
  out(stats_report(name, stats));
}

void Cmd::runinfo(const ArgMap& args) {
  const std::optional<DomainArgs> target = domain_target(args);
  if (!target) {
    help();
    return;
  }
  const Domain device = Domain::new_();
  const int32_t result = send_msg_to_server<MsgType::GetInfo>(*target);
  if (result < 0) {
    out("operation failed err: " + std::to_string(result) + "\n");
  } else if (result <= kLastRunningState) {
    out("domain running\n");
  }
}

}  // namespace tarvex
