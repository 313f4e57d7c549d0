// What `tarvexctl apply` does to make the board match the declared guests:
// a pure function from the declared guests and the current ones (stored
// definitions, running domains) to each guest's actions, and the plan's
// report as text and as one JSON document. Reads and changes nothing.
#ifndef TARVEX_CTL_APPLY_PLAN_H_
#define TARVEX_CTL_APPLY_PLAN_H_

#include <optional>
#include <string>
#include <vector>

#include "ctl/guest_definition.h"

namespace tarvex::ctl {

enum class ApplyAction { Define, Update, Autostart, Stop, Start, Undefine };

// "define", "update", "autostart", "stop", "start", "undefine".
const char* action_word(ApplyAction action);

// A guest as the board and the definitions directory show it.
struct CurrentGuest {
  std::string name;
  bool defined = false;                   // NAME.json exists, valid or broken
  std::optional<GuestDefinition> stored;  // when valid
  bool running = false;                   // a domain of that name is listed
};

// One guest's side of the plan, in the order applied.
struct GuestFacts {
  bool defined = false;
  bool running = false;
  bool autostart = false;
  bool operator==(const GuestFacts&) const = default;
};

struct GuestPlan {
  std::string name;
  GuestFacts before, after;  // after: as planned, or as found once applied
  std::vector<ApplyAction> actions;
  std::optional<GuestDefinition> declared;  // nullopt: a guest pruned
  // The stored definition changes while the guest keeps running: the new
  // one counts from its next start.
  bool changed_while_running = false;
  std::string message;  // set by the apply: why an action failed or was not applied
};

struct ApplyOptions {
  bool prune = false;            // undefine (and stop) stored guests not declared
  bool restart_changed = false;  // stop and start a running guest whose definition changed
};

// REQUIRES: declared names are distinct, as are current names. The plan
// lists every declared guest in the order given, then the pruned ones in
// the order of `current`.
std::vector<GuestPlan> plan_apply(const std::vector<GuestDefinition>& declared,
                                  const std::vector<CurrentGuest>& current, const ApplyOptions& options);

// Whether any guest of the plan has an action.
bool plan_changes(const std::vector<GuestPlan>& plan);

// The report: text lines for people, or the JSON document
// {"changed", "dry_run", "guests": [{"name", "before", "after", "action", "message"?}]}.
// `changed`: something was (or, in a dry run, would be) changed.
std::string apply_text(const std::vector<GuestPlan>& plan, bool dry_run, std::size_t declared);
std::string apply_json(const std::vector<GuestPlan>& plan, bool dry_run, bool changed);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_APPLY_PLAN_H_
