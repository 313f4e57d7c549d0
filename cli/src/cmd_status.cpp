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
      const uint32_t id = domain_id_from_entry(entry.name);
      out(domain_table_row(read_domain_snapshot(id, kSnapshotTable).info));
    }
    return true;
  });
}

void Cmd::stats(const ArgMap& args) {
  const std::optional<uint32_t> id = selected_domain(args);
  if (!id) {
    help();
    return;
  }
  // Every counter is read before anything is printed: a missing one leaves
  // no partial table behind.
  const DomainSnapshot snapshot = read_domain_snapshot(*id, kSnapshotCounters | kSnapshotTextName);
  out(stats_report(snapshot.info.name, snapshot.stats));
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
