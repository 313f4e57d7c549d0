// `tarvexctl apply PATH`: read every declared definition, read the board
// and the stored guests, plan, then check every declared guest as define
// (and, for one to be started, as start against the board the plan leaves)
// before anything is changed. The plan is then played in two passes, every
// stop and undefine first (a stopped guest frees its CPUs), then the
// definitions and the starts; the first failure ends the apply, and the
// error says what was applied and what not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>

#include "ctl/apply_plan.h"
#include "ctl/board.h"
#include "ctl/commands.h"
#include "ctl/guest_definition.h"
#include "ctl/guest_ops.h"
#include "ctl/held_signals.h"
#include "ctl/preflight.h"
#include "ctl/start_guest.h"
#include "ctl/stored_guests.h"
#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/output.h"

namespace tarvex::ctl {
namespace {

struct Declared {
  std::vector<GuestDefinition> defs;
  std::vector<std::string> origins;  // the file each came from
};

// A definition file, or every "*.json" entry of a directory (hidden ones
// left out), in the order of their names.
Result<Declared, CtlError> read_declared(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failed("apply: " + path + ": " + os_error_text(errno));
  std::vector<std::string> files;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
  } else {
    const std::unique_ptr<DIR, int (*)(DIR*)> walk(::opendir(path.c_str()), ::closedir);
    if (!walk) return failed("apply: " + path + ": " + os_error_text(errno));
    while (const dirent* entry = ::readdir(walk.get())) {
      const std::string name = entry->d_name;
      if (name.front() != '.' && name.size() > 5 && name.ends_with(kDefinitionSuffix))
        files.push_back(path + (path.ends_with("/") ? "" : "/") + name);
    }
    std::sort(files.begin(), files.end());
  }
  Declared out;
  for (const std::string& file : files) {
    auto def = read_definition_file(file);
    if (!def) return def.error();
    for (std::size_t i = 0; i < out.defs.size(); ++i) {
      if (out.defs[i].name == def->name)
        return failed(file + ": declares the guest \"" + def->name + "\" again (first in " + out.origins[i] +
                      "); declare each guest once");
    }
    out.defs.push_back(std::move(def.value()));
    out.origins.push_back(file);
  }
  return out;
}

std::vector<CurrentGuest> current_guests(const Board& board, const std::vector<GuestDefinition>& declared) {
  std::vector<CurrentGuest> current;
  for (StoredGuest& g : read_stored_guests(kGuestDefinitionsDir))
    current.push_back({g.name, true, std::move(g.def), board.find(g.name) != nullptr});
  for (const GuestDefinition& d : declared) {
    const bool known = std::any_of(current.begin(), current.end(), [&](const CurrentGuest& c) { return c.name == d.name; });
    if (!known && board.find(d.name)) current.push_back({d.name, false, std::nullopt, true});
  }
  return current;
}

bool has(const GuestPlan& p, ApplyAction a) { return std::find(p.actions.begin(), p.actions.end(), a) != p.actions.end(); }

// The board a guest's start will meet: the plan's stops done first.
Board board_after_stops(const Board& board, const std::vector<GuestPlan>& plan) {
  Board after = board;
  std::erase_if(after.domains, [&](const DomainView& d) {
    return std::any_of(plan.begin(), plan.end(),
                       [&](const GuestPlan& p) { return p.name == d.name && has(p, ApplyAction::Stop); });
  });
  return after;
}

// Every declared guest checked before the first change; the guests to be
// started also against each other, since none of them runs yet.
CtlStatus check_all(const std::vector<GuestPlan>& plan, const Declared& declared, const Board& board) {
  const Board after_stops = board_after_stops(board, plan);
  std::map<uint32_t, std::string> taken;  // CPU -> the guest to be started that takes it
  for (std::size_t i = 0; i < declared.defs.size(); ++i) {
    const GuestDefinition& def = declared.defs[i];
    const bool starts = has(plan[i], ApplyAction::Start);
    auto checked = preflight(def, declared.origins[i], starts ? after_stops : Board{});
    if (!checked) return CtlError{checked.error().status, checked.error().message + "\napply: nothing changed"};
    if (!starts) continue;
    for (uint32_t cpu : domain_cpus(*checked)) {
      const auto [at, fresh] = taken.emplace(cpu, def.name);
      if (!fresh)
        return failed(escape_controls(declared.origins[i] + ": \"domain\": " + def.domain +
                                      " gives the domain CPU " + std::to_string(cpu) + ", which the guest \"" +
                                      at->second + "\", also started by this apply, takes; give each its own CPUs") +
                      "\napply: nothing changed");
    }
  }
  return done();
}

// The applied part of the plan, for the error that ends it.
struct Progress {
  std::vector<std::vector<ApplyAction>> applied;  // per guest of the plan

  std::string summary(const std::vector<GuestPlan>& plan) const {
    std::string done_text, pending;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      std::vector<std::string> left;
      for (ApplyAction a : plan[i].actions)
        if (std::find(applied[i].begin(), applied[i].end(), a) == applied[i].end()) left.push_back(action_word(a));
      auto list = [](const std::vector<std::string>& words) {
        std::string s;
        for (const std::string& w : words) s += (s.empty() ? "" : ", ") + w;
        return s;
      };
      std::vector<std::string> made;
      for (ApplyAction a : applied[i]) made.push_back(action_word(a));
      const std::string name = escape_controls(plan[i].name);
      if (!made.empty()) done_text += (done_text.empty() ? "" : "; ") + name + " (" + list(made) + ")";
      if (!left.empty()) pending += (pending.empty() ? "" : "; ") + name + " (" + list(left) + ")";
    }
    return "apply: applied: " + (done_text.empty() ? std::string("nothing") : done_text) +
           "\napply: not applied: " + (pending.empty() ? std::string("nothing") : pending);
  }
};

CtlStatus run_action(const GuestPlan& p, ApplyAction a, const std::string& origin, const DaemonLink& link,
                     HeldSignals& signals) {
  switch (a) {
    case ApplyAction::Stop: return stop_guest(link, p.name);
    case ApplyAction::Undefine: return remove_stored(p.name);
    case ApplyAction::Define:
    case ApplyAction::Update:
    case ApplyAction::Autostart: return store_definition(*p.declared);
    case ApplyAction::Start: {
      auto board = read_board(false);
      if (!board) return board.error();
      auto prepared = preflight(*p.declared, origin, *board);
      if (!prepared) return prepared.error();
      return start_guest(*prepared, link, signals);
    }
  }
  return done();
}

bool first_pass(ApplyAction a) { return a == ApplyAction::Stop || a == ApplyAction::Undefine; }

// Plays the plan; on a failure marks the guest's message and returns the
// error with what was applied and what not.
CtlStatus execute(std::vector<GuestPlan>& plan, const Declared& declared, const Invocation& inv, Progress& progress) {
  const DaemonLink link(inv.timeout_seconds * 1000, inv.verbose);
  HeldSignals signals;
  progress.applied.assign(plan.size(), {});
  for (bool pass_one : {true, false}) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      GuestPlan& p = plan[i];
      const std::string origin = i < declared.origins.size() ? declared.origins[i] : stored_definition_path(p.name);
      bool stored = false;  // define, update and autostart are one write
      for (ApplyAction a : p.actions) {
        if (first_pass(a) != pass_one) continue;
        if (signals.arrived()) {
          const int sig = signals.arrived();
          p.message = "not applied: interrupted";
          return CtlError{interrupted_status(sig),
                          "apply: interrupted by " + signal_name(sig) + "\n" + progress.summary(plan)};
        }
        const bool writes = a == ApplyAction::Define || a == ApplyAction::Update || a == ApplyAction::Autostart;
        if (!(writes && stored)) {
          if (CtlStatus s = run_action(p, a, origin, link, signals); !s) {
            p.message = s.error().message;
            return CtlError{s.error().status, "apply: " + escape_controls(p.name) + ": " + s.error().message + "\n" +
                                                  progress.summary(plan)};
          }
        }
        stored = stored || writes;
        progress.applied[i].push_back(a);
        if (inv.verbose) out(escape_controls(p.name) + ": " + action_word(a) + " done\n");
      }
    }
  }
  return done();
}

// The facts after, as found on the board and in the definitions directory.
void read_after(std::vector<GuestPlan>& plan) {
  auto board = read_board(false);
  for (GuestPlan& p : plan) {
    const auto stored = read_stored_guest(kGuestDefinitionsDir, p.name);
    p.after.defined = stored.has_value();
    p.after.autostart = stored && stored->def && stored->def->autostart;
    if (board) p.after.running = board->find(p.name) != nullptr;
  }
}

}  // namespace

CtlStatus cmd_apply(const Invocation& inv) {
  auto declared = read_declared(inv.operands[0]);
  if (!declared) return CtlError{declared.error().status, declared.error().message + "\napply: nothing changed"};
  auto board = read_board(false);
  if (!board) return board.error();
  const ApplyOptions options{inv.flags.count("--prune") > 0, inv.flags.count("--restart-changed") > 0};
  std::vector<GuestPlan> plan = plan_apply(declared->defs, current_guests(*board, declared->defs), options);
  if (CtlStatus s = check_all(plan, *declared, *board); !s) return s;

  const bool json = inv.flags.count("--json") > 0;
  const bool dry_run = inv.flags.count("--dry-run") > 0;
  const bool changes = plan_changes(plan);
  if (dry_run || !changes) {
    out(json ? apply_json(plan, dry_run, changes) : apply_text(plan, dry_run, declared->defs.size()));
    return done();
  }
  Progress progress;
  CtlStatus result = execute(plan, *declared, inv, progress);
  read_after(plan);
  const bool changed = std::any_of(progress.applied.begin(), progress.applied.end(),
                                   [](const auto& a) { return !a.empty(); });
  if (!result) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].message.empty() && progress.applied[i].size() < plan[i].actions.size())
        plan[i].message = "not applied: the apply stopped at an earlier failure";
    }
    if (json) out(apply_json(plan, false, changed));
    return result;
  }
  out(json ? apply_json(plan, false, changed) : apply_text(plan, false, declared->defs.size()));
  return done();
}

}  // namespace tarvex::ctl
