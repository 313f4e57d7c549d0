// Each command reads what it needs (definitions, sysfs), checks, and only
// then talks to the daemon through DaemonLink. "NAME|FILE" is a file when
// it holds a '/', else a stored guest's name: a stored name is never
// looked for in the current directory.
// Names from sysfs or the command line are quoted through escape_controls.
#include "ctl/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "ctl/board.h"
#include "ctl/daemon_link.h"
#include "ctl/doctor.h"
#include "ctl/guest_definition.h"
#include "ctl/held_signals.h"
#include "ctl/metrics.h"
#include "ctl/preflight.h"
#include "ctl/start_guest.h"
#include "ctl/status_output.h"
#include "ctl/stored_guests.h"
#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/atomic_file.h"
#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/output.h"

namespace tarvex::ctl {
namespace {

// File name written inside the --textfile directory.
constexpr char kTextfileName[] = "tarvex.prom";

// `origin` is the path the definition came from: the operand as given for a file, or the stored
// definition's path for a name. preflight receives it with the definition.
struct Located {
  GuestDefinition def;
  std::string origin;
};

// A '/' anywhere makes the word a file path; "web.json" alone is a name, "./web.json" is a file.
bool names_a_file(const std::string& word) { return word.find('/') != std::string::npos; }

Result<Located, CtlError> locate(const std::string& word) {
  if (names_a_file(word)) {
    auto def = read_definition_file(word);
    if (!def) return def.error();
    return Located{std::move(def.value()), word};
  }
  // Without a '/', only the stored-definitions directory is consulted, never the current one.
  auto def = load_stored(word);
  if (!def) {
    // A failed name ending in the definition suffix was probably meant as a local file, so the
    // message adds how to name it, e.g. "./web.json".
    if (word.ends_with(kDefinitionSuffix))
      return failed(def.error().message + "; for the file " + word + " in this directory, write ./" + word);
    return def.error();
  }
  return Located{std::move(def.value()), stored_definition_path(word)};
}

// A broken entry has no definition, so it is reported as not autostart, with its reason carried
// along.
DefinedGuest as_defined(const StoredGuest& g) { return {g.name, g.def && g.def->autostart, g.broken}; }

std::vector<DefinedGuest> defined_guests() {
  std::vector<DefinedGuest> out;
  for (const StoredGuest& g : read_stored_guests(kGuestDefinitionsDir)) out.push_back(as_defined(g));
  return out;
}

// Reads the board without exit counters, then runs every start check against it and returns what
// start_guest needs.
Result<PreparedStart, CtlError> check_located(const Located& at) {
  auto board = read_board(false);
  if (!board) return board.error();
  return preflight(at.def, at.origin, *board);
}

// --timeout is in seconds and DaemonLink takes milliseconds; 30 becomes 30000.
DaemonLink link_for(const Invocation& inv) { return DaemonLink(inv.timeout_seconds * 1000, inv.verbose); }

CtlStatus cmd_define(const Invocation& inv) {
  const std::string& file = inv.operands[0];
  auto def = read_definition_file(file);
  if (!def) return def.error();
  // Checked as start checks it, except what depends on the moment (a
  // guest of that name running, CPUs held by running guests).
  auto prepared = preflight(*def, file, Board{});
  if (!prepared) return prepared.error();
  return store_definition(*def);
}

// Removes NAME.json whatever it holds, so that any entry list shows, even
// a broken one, can be cleared by the name list shows; never another file.
CtlStatus cmd_undefine(const Invocation& inv) {
  // Only the exact NAME.json entry is removed. A name that names no entry is refused before any
  // path is built, with name_problem's reason when it gives one.
  const std::string& name = inv.operands[0];
  if (!names_an_entry(name)) {
    const auto problem = name_problem(name);
    return failed("the guest name \"" + name + "\" " + problem.value_or("names no stored definition"));
  }
  const std::string path = stored_definition_path(name);
  // ENOENT is worded as "not defined", any other errno with its system text.
  if (::unlink(path.c_str()) == 0) return done();
  if (errno == ENOENT) return failed("no guest named \"" + name + "\" is defined (see: tarvexctl list)");
  return failed("cannot remove " + path + ": " + os_error_text(errno));
}

CtlStatus cmd_autostart(const Invocation& inv) {
  auto def = load_stored(inv.operands[0]);
  if (!def) return def.error();
  // Without --off the guest is marked autostart. The whole definition is written back either way.
  def->autostart = inv.flags.count("--off") == 0;
  return store_definition(*def);
}

CtlStatus cmd_dump(const Invocation& inv) {
  auto def = load_stored(inv.operands[0]);
  if (!def) return def.error();
  out(definition_json(*def));
  return done();
}

CtlStatus cmd_check(const Invocation& inv) {
  auto at = locate(inv.operands[0]);
  if (!at) return at.error();
  auto prepared = check_located(*at);
  if (!prepared) return prepared.error();
  if (inv.verbose) out(at->def.name + ": every check passed\n");
  return done();
}

// Reads the board afresh for each guest, so a guest started earlier in the same --all-autostart
// run is already counted by this one's checks.
CtlStatus start_one(const Located& at, const DaemonLink& link, HeldSignals& signals) {
  auto prepared = check_located(at);
  if (!prepared) return prepared.error();
  return start_guest(*prepared, link, signals);
}

// A held signal found outside a start's steps: no start is half done then,
// so nothing is undone. `before` is what was done so far, or empty.
CtlError interrupted_between(int signal_number, std::string before, const std::string& what) {
  // Example: with `before` holding two failure lines, the interrupt line becomes a third line
  // below them. With `before` empty it is the whole message.
  before += (before.empty() ? "" : "\n") + std::string("start: interrupted by ") + signal_name(signal_number) + what;
  return CtlError{interrupted_status(signal_number), before};
}

CtlStatus cmd_start(const Invocation& inv) {
  const DaemonLink link = link_for(inv);
  HeldSignals signals;
  if (inv.operands.size() == 1) {
    auto at = locate(inv.operands[0]);
    if (!at) return at.error();
    CtlStatus s = start_one(*at, link, signals);
    // The start completed before the signal was seen, so nothing is undone; the exit status still
    // reports the signal.
    if (s && signals.arrived())
      return interrupted_between(signals.arrived(), "", "; " + escape_controls(at->def.name) + " was started and runs");
    return s;
  }
  // --all-autostart: every marked guest that is not running; one failure
  // does not keep the others from starting. A broken entry may be a guest
  // meant to start, so it counts as one that could not.
  std::string failures;
  // std::max keeps the highest status met across all guests, so a later success cannot hide an
  // earlier failure.
  int status = kDone;
  for (StoredGuest& g : read_stored_guests(kGuestDefinitionsDir)) {
    const std::string& name = g.name;
    if (!g.def) {
      failures += std::string(failures.empty() ? "" : "\n") + "skipped the broken guest " + name + ": " + g.broken;
      status = std::max(status, kFailed);
      continue;
    }
    if (!g.def->autostart) continue;
    // Checked before each start, so a signal between guests keeps the remaining ones from
    // starting. Broken and non-autostart entries are passed over before this check.
    if (signals.arrived())
      return interrupted_between(signals.arrived(), failures, "; not started from " + escape_controls(name) + " on");
    const Located at{std::move(*g.def), stored_definition_path(name)};
    // A board that cannot be read is not fatal here; start_one reads it again and reports the
    // error as that guest's failure.
    auto board = read_board(false);
    if (board && board->find(name)) {
      if (inv.verbose) out(name + ": already running\n");
      continue;
    }
    if (auto s = start_one(at, link, signals); !s) {
      failures += (failures.empty() ? "" : "\n") + s.error().message;
      status = std::max(status, s.error().status);
      // A signal during a failed start ends the loop at once with the interrupt status and the
      // failures gathered so far.
      if (signals.arrived()) return CtlError{interrupted_status(signals.arrived()), failures};
    } else if (inv.verbose) {
      out(name + ": started\n");
    }
  }
  if (signals.arrived()) return interrupted_between(signals.arrived(), failures, " after the last guest");
  if (status != kDone) return CtlError{status, failures};
  return done();
}

// Turns the daemon's numeric answer into a result: kNotFound means no such guest runs, and any
// other nonzero answer is a failed destroy.
CtlStatus destroy_checked(const DaemonLink& link, const std::string& name) {
  auto answer = link.destroy(name);
  if (!answer) return answer.error();
  const std::string shown = escape_controls(name);
  if (*answer == kNotFound) return failed("stop " + shown + ": no guest named \"" + shown + "\" is running");
  if (*answer != 0)
    return failed("stop " + shown + ": destroy failed: " + answer_in_words(*answer) + "; " + kDaemonLogHint +
                  "\nthe guest is left as it was");
  return done();
}

CtlStatus cmd_stop(const Invocation& inv) {
  const DaemonLink link = link_for(inv);
  if (inv.operands.size() == 1) return destroy_checked(link, inv.operands[0]);
  auto board = read_board(false);
  if (!board) return board.error();
  std::string failures;
  for (const DomainView* guest : board->guests()) {
    if (auto s = destroy_checked(link, guest->name); !s) {
      // An unreachable daemon ends the loop right away with its own status, instead of joining the
      // collected failures.
      if (s.error().status == kUnreachable) return s;
      failures += (failures.empty() ? "" : "\n") + s.error().message;
    } else if (inv.verbose) {
      out(escape_controls(guest->name) + ": stopped\n");
    }
  }
  if (!failures.empty()) return failed(failures);
  return done();
}

CtlStatus cmd_disable(const Invocation& inv) {
  auto board = read_board(false);
  if (!board) return board.error();
  // Refuses while the board lists any guest and names them all, comma-separated; nothing is sent
  // then.
  if (!board->guests().empty()) {
    std::string names;
    for (const DomainView* g : board->guests()) names += (names.empty() ? "" : ", ") + escape_controls(g->name);
    return failed("disable: guests still run (" + names + "); stop them first: tarvexctl stop --all");
  }
  // No root domain on the board means the hypervisor is off, so nothing is sent and the command
  // succeeds.
  if (!board->enabled) {
    if (inv.verbose) out("the hypervisor is already disabled\n");
    return done();
  }
  auto answer = link_for(inv).disable();
  if (!answer) return answer.error();
  if (*answer != 0)
    return failed("disable failed: " + answer_in_words(*answer) + "; " + kDaemonLogHint +
                  "\nthe hypervisor may still be enabled: see tarvexctl list");
  return done();
}

CtlStatus cmd_list(const Invocation& inv) {
  auto board = read_board(false);
  if (!board) return board.error();
  const auto defined = defined_guests();
  // The probe waits the shorter of kProbeTimeoutMs and --timeout. Example: --timeout 1 limits it
  // to at most 1000 ms.
  const DaemonState daemon{daemon_silence(std::min(kProbeTimeoutMs, inv.timeout_seconds * 1000))};
  out(inv.flags.count("--json") ? list_json(*board, defined, daemon) : list_text(*board, defined, daemon));
  return done();
}

CtlStatus cmd_info(const Invocation& inv) {
  const std::string& name = inv.operands[0];
  auto board = read_board(true);
  if (!board) return board.error();
  std::optional<DefinedGuest> defined;
  // Succeeds if the guest is either stored or on the board; both may be absent from one side.
  if (auto stored = read_stored_guest(kGuestDefinitionsDir, name)) defined = as_defined(*stored);
  const DomainView* domain = board->find(name);
  if (!domain && !defined)
    return failed("info: no guest named \"" + escape_controls(name) + "\" is defined or running");
  const DaemonState daemon{daemon_silence(std::min(kProbeTimeoutMs, inv.timeout_seconds * 1000))};
  out(inv.flags.count("--json") ? info_json(name, *board, domain, defined, daemon)
                                : info_text(name, *board, domain, defined, daemon));
  return done();
}

CtlStatus cmd_metrics(const Invocation& inv) {
  // The directory is checked before the board is read, so a wrong path fails without touching
  // sysfs or the daemon.
  if (inv.textfile) {
    struct stat st;
    if (::stat(inv.textfile->c_str(), &st) != 0)
      return failed("metrics: --textfile " + *inv.textfile + ": " + os_error_text(errno) +
                    "; give the collector's directory");
    if (!S_ISDIR(st.st_mode))
      return failed("metrics: --textfile " + *inv.textfile + " is not a directory; give the collector's directory");
  }
  auto board = read_board(true);
  if (!board) return board.error();
  // Unlike list and info, this probe waits the full --timeout. A silent daemon yields up = false,
  // not an error.
  const bool up = !daemon_silence(inv.timeout_seconds * 1000);
  const std::string text = metrics_text(up, *board);
  if (!inv.textfile) {
    out(text);
    return done();
  }
  const std::string path = *inv.textfile + "/" + kTextfileName;
  // Written as 0644 through a temporary file and rename, so a collector never reads half a file.
  if (Status s = write_file_atomically(path, text, 0644); !s.ok()) return failed("metrics: " + s.report());
  return done();
}

CtlStatus cmd_help(const Invocation& inv) {
  if (inv.operands.empty()) {
    out(help_text(nullptr));
    return done();
  }
  const CommandEntry* entry = find_command(inv.operands[0]);
  // An unknown command after "help" is a usage error, like an unknown command word.
  if (entry == nullptr) return usage_error("help: unknown command '" + inv.operands[0] + "'; see: tarvexctl help");
  out(help_text(entry));
  return done();
}

}  // namespace

// Dispatches by name through this map. std::map::at throws std::out_of_range for a name the map
// does not hold.
CtlStatus run_command(const Invocation& inv) {
  using Command = CtlStatus (*)(const Invocation&);
  static const std::map<std::string, Command> commands = {
      {"define", cmd_define},   {"undefine", cmd_undefine}, {"autostart", cmd_autostart},
      {"dump", cmd_dump},       {"check", cmd_check},       {"start", cmd_start},
      {"stop", cmd_stop},       {"disable", cmd_disable},   {"list", cmd_list},
      {"info", cmd_info},       {"metrics", cmd_metrics},   {"help", cmd_help},
      {"doctor", cmd_doctor},
  };
  return commands.at(inv.command)(inv);
}

}  // namespace tarvex::ctl
