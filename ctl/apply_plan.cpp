// Each declared guest is compared with what is stored and what runs:
// missing -> define; stored differently (or broken) -> update; only the
// autostart mark differs -> autostart; then the wanted state against the
// board -> start or stop. A running guest whose definition changed keeps
// running on the old one unless restarts are asked for (stop, start).
// With pruning, a stored guest not declared is stopped when it runs and
// undefined. The facts after are the facts before with the actions played.
#include "ctl/apply_plan.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ctl/status_output.h"
#include "daemon/src/common_dir/text_escape.h"

namespace tarvex::ctl {
namespace {

using Json = nlohmann::ordered_json;

// Linear scan that returns the first guest with this name, or nullptr when the declared guest is
// neither stored nor running.
const CurrentGuest* find_current(const std::vector<CurrentGuest>& current, const std::string& name) {
  for (const CurrentGuest& g : current)
    if (g.name == name) return &g;
  return nullptr;
}

bool declares(const std::vector<GuestDefinition>& declared, const std::string& name) {
  return std::any_of(declared.begin(), declared.end(), [&](const GuestDefinition& d) { return d.name == name; });
}

// A guest found nowhere has all facts false. Autostart is read only from a valid stored
// definition, so a broken entry counts as not autostarting.
GuestFacts facts_of(const CurrentGuest* g) {
  if (g == nullptr) return {};
  return {g->defined, g->running, g->stored && g->stored->autostart};
}

GuestPlan plan_declared(const GuestDefinition& d, const CurrentGuest* cur, const ApplyOptions& options) {
  GuestPlan p{d.name, facts_of(cur), {}, {}, d, false, ""};
  // True only for a defined guest whose stored entry is broken or differs from the declared one by
  // same_guest; a new guest is never "changed".
  const bool content_changed = cur != nullptr && cur->defined && (!cur->stored || !same_guest(*cur->stored, d));
  // A guest that runs but has no stored file is also defined here, not updated.
  if (cur == nullptr || !cur->defined) {
    p.actions.push_back(ApplyAction::Define);
  } else if (content_changed) {
    p.actions.push_back(ApplyAction::Update);
    // The autostart mark is listed as its own action when it differs, so the report shows it; a
    // broken entry has no mark to compare, so it gets none.
    if (cur->stored && cur->stored->autostart != d.autostart) p.actions.push_back(ApplyAction::Autostart);
  } else if (cur->stored->autostart != d.autostart) {
    p.actions.push_back(ApplyAction::Autostart);
  }
  const bool running = p.before.running;
  if (d.state == GuestState::Running) {
    if (!running) {
      p.actions.push_back(ApplyAction::Start);
    } else if (content_changed && options.restart_changed) {
      p.actions.push_back(ApplyAction::Stop);
      p.actions.push_back(ApplyAction::Start);
    } else if (content_changed) {
      // Without restarts, no action is added; only the flag, which the reports turn into
      // kChangedWhileRunning.
      p.changed_while_running = true;
    }
  } else if (running) {
    p.actions.push_back(ApplyAction::Stop);
  }
  // The planned facts: always defined, running as declared, autostart as declared.
  p.after = {true, d.state == GuestState::Running, d.autostart};
  return p;
}

std::string state_word(bool running) { return running ? "running" : "stopped"; }

Json facts_json(const GuestFacts& f) {
  return {{"defined", f.defined}, {"state", state_word(f.running)}, {"autostart", f.autostart}};
}

// Shared by the text and JSON reports.
constexpr char kChangedWhileRunning[] =
    "changed while running; takes effect at its next start (--restart-changed restarts it now)";

}  // namespace

const char* action_word(ApplyAction action) {
  switch (action) {
    case ApplyAction::Define: return "define";
    case ApplyAction::Update: return "update";
    case ApplyAction::Autostart: return "autostart";
    case ApplyAction::Stop: return "stop";
    case ApplyAction::Start: return "start";
    case ApplyAction::Undefine: return "undefine";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::vector<GuestPlan> plan_apply(const std::vector<GuestDefinition>& declared,
                                  const std::vector<CurrentGuest>& current, const ApplyOptions& options) {
  std::vector<GuestPlan> plan;
  for (const GuestDefinition& d : declared) plan.push_back(plan_declared(d, find_current(current, d.name), options));
  if (!options.prune) return plan;
  for (const CurrentGuest& g : current) {
    // Pruning only touches stored entries, broken ones included. A running domain with no stored
    // file, defined false, is never stopped or undefined here.
    if (!g.defined || declares(declared, g.name)) continue;
    // after stays all false, which is the state once the guest is stopped and undefined. An empty
    // declared marks the guest as pruned.
    GuestPlan p{g.name, facts_of(&g), {}, {}, std::nullopt, false, ""};
    if (g.running) p.actions.push_back(ApplyAction::Stop);
    p.actions.push_back(ApplyAction::Undefine);
    plan.push_back(std::move(p));
  }
  return plan;
}

bool plan_changes(const std::vector<GuestPlan>& plan) {
  return std::any_of(plan.begin(), plan.end(), [](const GuestPlan& p) { return !p.actions.empty(); });
}

std::string apply_text(const std::vector<GuestPlan>& plan, bool dry_run, std::size_t declared) {
  // With no actions, the count comes from `declared` rather than plan.size(), e.g. 2 gives "2
  // guests as declared".
  if (!plan_changes(plan))
    return "apply: nothing to change (" + std::to_string(declared) + " guest" + (declared == 1 ? "" : "s") +
           " as declared)\n";
  std::string text;
  std::size_t changing = 0;
  for (const GuestPlan& p : plan) {
    if (p.actions.empty()) continue;
    ++changing;
    std::string line = escape_controls(p.name) + ":";
    // The first action follows the colon after a space and later ones after ", ", e.g. "c: define,
    // start".
    for (std::size_t i = 0; i < p.actions.size(); ++i) line += (i ? ", " : " ") + std::string(action_word(p.actions[i]));
    if (p.changed_while_running) line += std::string("; ") + kChangedWhileRunning;
    text += line + "\n";
  }
  // Guests without actions; for example, 3 planned with 2 changing gives "1 already as declared".
  const std::string as_declared = std::to_string(plan.size() - changing) + " already as declared";
  if (dry_run)
    return text + "apply: dry run, nothing changed; " + std::to_string(changing) + " would change, " + as_declared +
           "\n";
  return text + "apply: " + std::to_string(changing) + " changed, " + as_declared + "\n";
}

std::string apply_json(const std::vector<GuestPlan>& plan, bool dry_run, bool changed) {
  Json guests = Json::array();
  for (const GuestPlan& p : plan) {
    Json g = {{"name", p.name}, {"before", facts_json(p.before)}, {"after", facts_json(p.after)}};
    if (p.actions.empty()) {
      // "action" is the string "none" for an untouched guest, otherwise an array of action words.
      g["action"] = "none";
    } else {
      Json actions = Json::array();
      for (ApplyAction a : p.actions) actions.push_back(action_word(a));
      g["action"] = actions;
    }
    // A failure message from the apply takes the place of the changed-while-running note.
    if (!p.message.empty()) {
      g["message"] = p.message;
    } else if (p.changed_while_running) {
      g["message"] = kChangedWhileRunning;
    }
    guests.push_back(std::move(g));
  }
  const Json doc = {{"schema", kJsonSchema}, {"changed", changed}, {"dry_run", dry_run}, {"guests", guests}};
  // Indented by 2 and not escaped to ASCII; invalid UTF-8 in names is replaced instead of making
  // dump throw.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace tarvex::ctl
