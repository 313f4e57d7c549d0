// Each check looks once (stat, a header read, sysfs, the daemon probe, the
// stored guests' preflight) and hands what it saw to its judge; the judges
// word the line and the fix. The stored guests are checked as `define`
// checks them (against an empty board): a guest that runs is not judged
// broken for running, and its CPUs are judged apart, against the board and
// the guests started at boot.
#include "ctl/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cli/src/cpu_list.h"
#include "ctl/guest_definition.h"
#include "ctl/preflight.h"
#include "ctl/status_output.h"
#include "ctl/stored_guests.h"
#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/module_dir/firmware.h"
#include "daemon/src/module_dir/registry_file.h"

namespace tarvex::ctl {
namespace {

// The daemon runs as root, so the device node must be owned by root:root with mode 0600;
// judge_device and judge_state_dir compare what they see against these values.
constexpr uid_t kRootUid = 0;
constexpr gid_t kRootGid = 0;
constexpr mode_t kDeviceMode = 0600;
constexpr char kPcieDemo[] = "pcie_demo";
constexpr char kLoadDriver[] = "load the hypervisor's kernel driver, which makes it";

Check pass(std::string name, std::string detail) { return {std::move(name), true, std::move(detail), {}}; }
Check fail(std::string name, std::string detail, std::string fix) {
  return {std::move(name), false, std::move(detail), std::move(fix)};
}

// Only the permission bits are kept, as four octal digits: st_mode 0100644 of a regular file gives
// "0644". The mask keeps the text within the buffer.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Owner ids are shown as numbers, except 0, which reads "root"; owner_text joins two of them, e.g.
// "root:1000".
std::string id_text(unsigned id) { return id == 0 ? "root" : std::to_string(id); }

std::string owner_text(const NodeFacts& n) { return id_text(n.uid) + ":" + id_text(n.gid); }

// Tests the known kinds in turn; any mode none of them matches is worded as a character device.
// judge_device tests S_ISCHR itself before it calls this for the character-device case.
std::string kind_text(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a FIFO";
  return "a character device";
}

// Numbers the CPUs in their given order: {2} gives "CPU 2" and {1, 3} gives "CPUs 1, 3".
std::string cpu_text(const std::vector<uint32_t>& cpus) {
  std::string text = cpus.size() == 1 ? "CPU " : "CPUs ";
  for (std::size_t i = 0; i < cpus.size(); ++i) text += (i ? ", " : "") + std::to_string(cpus[i]);
  return text;
}

bool holds(const std::vector<uint32_t>& cpus, uint32_t cpu) {
  return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end();
}

// Returns errno when the path cannot be looked at, otherwise its mode and owner. With `follow`
// false, lstat reports a symbolic link as a link rather than as what it points to.
Looked look(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
  return NodeFacts{st.st_mode, st.st_uid, st.st_gid};
}

// Only the header is read: the image can be large, and its fit in the
// hypervisor memory depends on the system configuration of each enable.
FirmwareLook look_at_firmware(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO; such a node is then reported
  // as not regular and is not read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  FirmwareFacts facts{S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size), {}};
  if (!facts.regular) return facts;
  facts.head.resize(kFirmwareHeaderSize);
  std::size_t got = 0;
  // Reads until the header is full or the file ends, and retries reads cut short by a signal. A
  // file shorter than the header leaves `head` shorter, which judge_firmware reports as too short.
  while (got < facts.head.size()) {
    const ssize_t n = ::read(fd.get(), facts.head.data() + got, facts.head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  facts.head.resize(got);
  return facts;
}

// Where a program named `name` is on PATH, as execvp would find it.
std::optional<std::string> on_path(const std::string& name) {
  // When PATH is unset, a default list is searched instead.
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The `<=` bound also visits an empty last entry after a trailing colon, which, like any empty
  // entry, means the current directory: "/usr/bin:" tries /usr/bin/pcie_demo, then ./pcie_demo.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    // The first candidate that is a regular file and passes access(X_OK) wins; directories and
    // non-executable files are skipped.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::string guest_check_name(const std::string& guest) { return "guest " + guest; }

// Appends to `fit` only the guests whose definitions pass preflight, so judge_cpus judges the CPUs
// of those guests alone.
Check check_guest(const StoredGuest& g, std::vector<GuestCpus>& fit) {
  const std::string name = guest_check_name(g.name);
  const std::string undefine = "tarvexctl undefine " + g.name;
  // A stored file that did not parse has no definition, and `broken` holds why.
  if (!g.def)
    return fail(name, g.broken, "correct the file and store it again (tarvexctl define FILE), or remove it: " + undefine);
  const std::string path = stored_definition_path(g.name);
  // The guest is checked against an empty Board, so a guest that is running does not fail for
  // holding its own CPUs.
  auto prepared = preflight(*g.def, path, Board{});
  if (!prepared)
    return fail(name, prepared.error().message,
                "correct the definition or its files (tarvexctl check " + g.name + " says the same), or remove it: " +
                    undefine);
  fit.push_back({g.name, g.def->autostart, domain_cpus(prepared->domain_bytes)});
  return pass(name, path + " passes every check of start");
}

}  // namespace

// The first problem found decides the line, tested in this order: missing or unreadable, not a
// character device, wrong owner, wrong mode.
Check judge_device(const std::string& path, const Looked& node) {
  constexpr char kName[] = "driver";
  if (!node) {
    if (node.error() == ENOENT) return fail(kName, path + " is missing", kLoadDriver);
    return fail(kName, path + " cannot be looked at: " + os_error_text(node.error()), kLoadDriver);
  }
  const NodeFacts& n = *node;
  const std::string found = path + " is " + kind_text(n.mode) + ", " + owner_text(n) + " " + octal(n.mode);
  if (!S_ISCHR(n.mode)) return fail(kName, found, "remove it, then " + std::string(kLoadDriver));
  if (n.uid != kRootUid || n.gid != kRootGid)
    return fail(kName, found + ", not root:root",
                "chown root:root " + path + " (the daemon, root, is its only user), or fix the udev rule that sets it");
  if ((n.mode & 07777) != kDeviceMode)
    return fail(kName, found + ", not " + octal(kDeviceMode),
                "chmod " + octal(kDeviceMode) + " " + path + " (the daemon, root, is its only user), or fix the udev "
                "rule that sets it");
  return pass(kName, found);
}

Check judge_sysfs(const Result<Board, CtlError>& board) {
  constexpr char kName[] = "sysfs";
  // Without the board there is nothing to count, and the reader's error becomes the detail.
  if (!board) return fail(kName, board.error().message, kLoadDriver);
  const std::size_t guests = board->guests().size();
  return pass(kName, std::string(DOMAINS_SYSFS_DIR) + " lists " + std::to_string(guests) +
                         (guests == 1 ? " guest" : " guests") + "; the hypervisor is " +
                         (board->enabled ? "enabled" : "disabled"));
}

Check judge_firmware(const std::string& path, const FirmwareLook& image) {
  constexpr char kName[] = "firmware";
  const std::string install = "install the hypervisor firmware for this board as " + path;
  // The checks run in order (unreadable, not regular, shorter than the header, no signature), and
  // the first that fails decides the line.
  if (!image) {
    if (image.error() == ENOENT) return fail(kName, path + " is missing", install);
    return fail(kName, path + " cannot be read: " + os_error_text(image.error()), install);
  }
  if (!image->regular) return fail(kName, path + " is not a regular file", install);
  const std::string size = std::to_string(image->size) + " bytes";
  if (image->head.size() < kFirmwareHeaderSize)
    return fail(kName, path + " has " + size + ", too short for a firmware image (its header has " +
                           std::to_string(kFirmwareHeaderSize) + ")", install);
  if (!has_firmware_signature(image->head))
    return fail(kName, path + " is no hypervisor firmware image (no " + kFirmwareSignature + " signature)", install);
  return pass(kName, path + " is a hypervisor firmware image, " + size);
}

Check judge_daemon(const std::optional<DaemonSilence>& silence) {
  constexpr char kName[] = "daemon";
  const std::string socket = CONTROL_SOCKET_PATH;
  // The why and the fix come from probe_silence. A pass means a root-served socket answered within
  // the probe time.
  if (silence) return fail(kName, "the daemon does not serve " + socket + ": " + silence->why, silence->fix);
  return pass(kName, socket + " is served by root and answers");
}

Check judge_state_dir(const std::string& path, const Looked& dir) {
  constexpr char kName[] = "state";
  const std::string remove = "remove it; the daemon makes the directory itself at its next start";
  // A missing directory passes, since the daemon creates it at its start. Any other lookup error
  // fails.
  if (!dir) {
    if (dir.error() == ENOENT)
      return pass(kName, path + " is not there yet; the daemon makes it, root's, " + octal(kStateDirMode) +
                             ", at its start");
    return fail(kName, path + " cannot be looked at: " + os_error_text(dir.error()), remove);
  }
  const NodeFacts& n = *dir;
  // The path is looked at with lstat, so a symbolic link here fails as "a symbolic link" even if
  // it points to a directory.
  if (!S_ISDIR(n.mode)) return fail(kName, path + " is " + kind_text(n.mode) + ", not a directory", remove);
  const std::string found = path + " is a directory, " + id_text(n.uid) + " " + octal(n.mode);
  if (n.uid != kRootUid) return fail(kName, found + ", not root's", remove);
  if ((n.mode & 07777) != kStateDirMode)
    return fail(kName, found + ", not " + octal(kStateDirMode),
                "chmod " + octal(kStateDirMode) + " " + path + " (the registry in it is the daemon's alone)");
  return pass(kName, found);
}

// `needed` is true when any guest is stored. When nothing is stored, a missing program still
// passes.
Check judge_pcie_demo(bool needed, const std::optional<std::string>& found) {
  if (found) return pass(kPcieDemo, *found + " (every start that enables the hypervisor runs it)");
  if (!needed) return pass(kPcieDemo, "not on PATH, and no stored guest needs it");
  return fail(kPcieDemo, "not on PATH, and every start that enables the hypervisor runs it",
              "install the board's pcie_demo in a directory of PATH, e.g. /usr/local/bin");
}

std::vector<Check> judge_cpus(const std::vector<GuestCpus>& guests, const Board& board) {
  std::vector<Check> checks;
  for (const GuestCpus& g : guests) {
    const std::string name = "cpus " + g.name;
    // A guest that runs already holds its CPUs, so it is not compared against anything.
    if (board.find(g.name)) {
      checks.push_back(pass(name, g.name + " runs, on " + cpu_text(g.cpus)));
      continue;
    }
    std::string clashes;
    std::string fix;
    // Each CPU is checked against the running guest that holds it and against every other stored
    // guest started at boot that is not running. All clashes are joined with "; ".
    for (const uint32_t cpu : g.cpus) {
      if (const DomainView* running = board.guest_holding(cpu)) {
        clashes += (clashes.empty() ? "" : "; ") + std::string("CPU ") + std::to_string(cpu) +
                   " is held by the running guest \"" + running->name + "\"";
        // A running-guest clash always sets the fix, even over an earlier boot clash. The
        // boot-clash fix is kept only when no fix was set yet, so stopping a running guest is
        // advised first. Example: guest a on CPUs 2 and 3, boot guest c on 2, running b on 3,
        // gives both clashes and the fix "stop that guest first".
        fix = "stop that guest first, or give " + g.name + " other CPUs in its domain configuration";
      }
      for (const GuestCpus& other : guests) {
        if (&other == &g || !other.autostart || board.find(other.name) || !holds(other.cpus, cpu)) continue;
        clashes += (clashes.empty() ? "" : "; ") + std::string("CPU ") + std::to_string(cpu) +
                   " is also given to \"" + other.name + "\", started at boot";
        if (fix.empty())
          fix = "give the guests different CPUs in their domain configurations, or start one by hand only: "
                "tarvexctl autostart " + other.name + " --off";
      }
    }
    if (clashes.empty())
      checks.push_back(pass(name, cpu_text(g.cpus) + (g.cpus.size() == 1 ? " is" : " are") + " free"));
    else
      checks.push_back(fail(name, clashes, fix));
  }
  return checks;
}

std::string doctor_text(const std::vector<Check>& checks) {
  std::string text;
  for (const Check& c : checks) {
    // The fix is shown only for a failing check that has one. "ok    " and "FAIL  " are the same
    // width, so the details line up.
    const std::string line = c.name + ": " + c.detail + (c.ok || c.fix.empty() ? "" : "; fix: " + c.fix);
    text += (c.ok ? "ok    " : "FAIL  ") + escape_controls(line) + "\n";
  }
  return text;
}

std::string doctor_json(const std::vector<Check>& checks) {
  using Json = nlohmann::ordered_json;
  // ordered_json keeps the keys in insertion order. "fix" appears only on failed entries, and the
  // top "ok" is true only when every check passed.
  Json list = Json::array();
  bool all_ok = true;
  for (const Check& c : checks) {
    Json entry = {{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}};
    if (!c.ok) entry["fix"] = c.fix;
    list.push_back(std::move(entry));
    all_ok = all_ok && c.ok;
  }
  const Json doc = {{"schema", kJsonSchema}, {"ok", all_ok}, {"checks", std::move(list)}};
  // With the error handler `replace`, text that is not valid UTF-8 (a path or guest name, say) is
  // written with replacement characters instead of making dump throw.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::vector<Check> run_checks(int probe_timeout_ms) {
  std::vector<Check> checks;
  checks.push_back(judge_device(TARVEX_DEVICE_PATH, look(TARVEX_DEVICE_PATH, true)));
  // The board is read once and serves both the sysfs line and the CPU judgement, so the two agree.
  const auto board = read_board(false);
  checks.push_back(judge_sysfs(board));
  checks.push_back(judge_firmware(TARVEX_FIRMWARE_PATH, look_at_firmware(TARVEX_FIRMWARE_PATH)));
  checks.push_back(judge_daemon(probe_silence(probe_timeout_ms)));
  checks.push_back(judge_state_dir(kStateDir, look(kStateDir, false)));
  std::vector<GuestCpus> fit;
  // The checks are collected in a fixed order: device, sysfs, firmware, daemon, state directory,
  // then one line per stored guest, pcie_demo, and last the CPU lines built from `fit`.
  const std::vector<StoredGuest> stored = read_stored_guests(kGuestDefinitionsDir);
  for (const StoredGuest& g : stored) checks.push_back(check_guest(g, fit));
  checks.push_back(judge_pcie_demo(!stored.empty(), on_path(kPcieDemo)));
  // Without the board, what runs is unknown: judge against none running
  // (the sysfs line already failed).
  const std::vector<Check> cpus = judge_cpus(fit, board ? *board : Board{});
  checks.insert(checks.end(), cpus.begin(), cpus.end());
  return checks;
}

CtlStatus cmd_doctor(const Invocation& inv) {
  // The probe waits for whichever is shorter, kProbeTimeoutMs or --timeout: --timeout 1 gives 1000
  // ms, and --timeout 30 gives 2000 ms.
  const std::vector<Check> checks = run_checks(std::min(kProbeTimeoutMs, inv.timeout_seconds * 1000));
  out(inv.flags.count("--json") ? doctor_json(checks) : doctor_text(checks));
  const auto failures = std::count_if(checks.begin(), checks.end(), [](const Check& c) { return !c.ok; });
  // Every check is printed first. Any failure then ends with status 1, e.g. "doctor: 2 of 9 checks
  // failed".
  if (failures > 0)
    return failed("doctor: " + std::to_string(failures) + " of " + std::to_string(checks.size()) + " checks failed");
  return done();
}

}  // namespace tarvex::ctl
