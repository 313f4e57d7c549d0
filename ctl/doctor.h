// `tarvexctl doctor`: whether this host can run guests, one check per line
// with the fix for what is not fit. Every check is a small function that
// returns a Check; the judging functions below take what was looked at
// (file kinds, owners, modes, a header, the board) and decide nothing else,
// so they are tested without a host. Doctor changes nothing: it reads files
// and sysfs, probes the daemon without a message (no driver request, no
// line in the daemon's log) and writes no file.
#ifndef TARVEX_CTL_DOCTOR_H_
#define TARVEX_CTL_DOCTOR_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/board.h"
#include "ctl/command_line.h"
#include "ctl/ctl_error.h"
#include "ctl/daemon_link.h"

namespace tarvex::ctl {

struct Check {
  std::string name;    // "driver", "guest web", ...
  bool ok = false;
  std::string detail;  // what was found, raw (text output escapes it)
  std::string fix;     // what to do; empty when ok
};

// What stat says of a path, or the errno of a look that failed.
struct NodeFacts {
  mode_t mode = 0;  // st_mode whole: kind and permissions
  uid_t uid = 0;
  gid_t gid = 0;
};
using Looked = Result<NodeFacts, int>;

// The first bytes of the firmware file (up to its header's size) and its
// size, or the errno of the failed open or read.
struct FirmwareFacts {
  bool regular = false;
  uint64_t size = 0;
  std::vector<uint8_t> head;
};
using FirmwareLook = Result<FirmwareFacts, int>;

// A stored guest whose checks passed: the CPUs its domain takes.
struct GuestCpus {
  std::string name;
  bool autostart = false;
  std::vector<uint32_t> cpus;
};

// The driver's node: a character device, root:root, no access for
// anybody else (the daemon, root, is its only user).
Check judge_device(const std::string& path, const Looked& node);
// The domains' sysfs tree, as read_board read it.
Check judge_sysfs(const Result<Board, CtlError>& board);
Check judge_firmware(const std::string& path, const FirmwareLook& image);
// The control socket: served by root (probe_silence found no silence).
Check judge_daemon(const std::optional<DaemonSilence>& silence);
// The daemon's state directory, looked at without following a link:
// absent (the daemon makes it) or a directory of root's, mode 0700.
Check judge_state_dir(const std::string& path, const Looked& dir);
// `found`: where pcie_demo is on PATH. `needed`: a stored guest exists
// (every start may enable the hypervisor, which runs pcie_demo bind).
Check judge_pcie_demo(bool needed, const std::optional<std::string>& found);
// One check per guest that passed its checks. A running guest has its
// CPUs. One that is not running needs every CPU free: held by no running
// guest and given to no other guest marked autostart (those take theirs
// at boot). Two guests started by hand may share CPUs: one runs at a time.
std::vector<Check> judge_cpus(const std::vector<GuestCpus>& guests, const Board& board);

// "ok    NAME: DETAIL" or "FAIL  NAME: DETAIL; fix: FIX", one line each,
// every line escaped whole.
std::string doctor_text(const std::vector<Check>& checks);
// {"schema", "ok", "checks": [{"name", "ok", "detail", "fix" (failed only)}]}.
std::string doctor_json(const std::vector<Check>& checks);

// Every check of this host, in the order the lines show them.
std::vector<Check> run_checks(int probe_timeout_ms);

// The command: the checks printed (--json: the document); status 1 with
// "doctor: N of M checks failed" when any failed.
CtlStatus cmd_doctor(const Invocation& inv);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_DOCTOR_H_
