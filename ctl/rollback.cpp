/*
 * Turns a board read from sysfs into the few facts a rollback needs, chooses the next undo message
 * from those facts and from what the start did, judges a sent step only by the board read after
 * it, and builds the closing summary line. The caller repeats facts_of, next_undo, send, facts_of
 * and undo_reached until next_undo returns nothing, then calls board_line once.
 */
#include "ctl/rollback.h"

#include "daemon/src/common_dir/text_escape.h"

namespace tarvex::ctl {
namespace {

// Joins escaped names with ", " and puts no separator before the first, so {"a", "b"} gives "a, b"
// and an empty list gives "".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + escape_controls(n);
  return out;
}

const char* on_off(bool enabled) { return enabled ? "enabled" : "disabled"; }

}  // namespace

BoardFacts facts_of(const Board& board, const std::string& name) {
  BoardFacts facts;
  facts.enabled = board.enabled;
  for (const DomainView* guest : board.guests()) {
    // When two guests share the name, the last one listed sets domain_state.
    if (guest->name == name)
      facts.domain_state = guest->state;
    else
      facts.other_guests.push_back(guest->name);
  }
  return facts;
}

std::optional<UndoStep> next_undo(const StartTrace& trace, const BoardFacts& now, bool destroy_tried,
                                  bool disable_tried) {
  // Only a domain this start created is ours to destroy: one of that name
  // listed after a refused Create belongs to whoever made it.
  if (trace.created && now.domain_state && !destroy_tried) return UndoStep::Destroy;
  // Any domain of this name blocks Disable, even one not created by this start, and any other
  // guest blocks it too, so the hypervisor is never switched off under a guest.
  if (trace.we_enabled && now.enabled && !now.domain_state && now.other_guests.empty() && !disable_tried)
    return UndoStep::Disable;
  return std::nullopt;
}

bool undo_reached(UndoStep step, const BoardFacts& now) {
  return step == UndoStep::Destroy ? !now.domain_state : !now.enabled;
}

std::string board_line(const StartTrace& trace, const BoardFacts& now) {
  const std::string name = escape_controls(trace.name);
  const std::string domain = now.domain_state ? "domain " + name + " " + escape_controls(*now.domain_state)
                                              : "no domain " + name;
  // "As before" needs no domain of this name and the same hypervisor state as before the start,
  // whatever else changed.
  if (!now.domain_state && now.enabled == trace.enabled_before)
    return std::string("the board is as before: hypervisor ") + on_off(now.enabled) + ", " + domain;

  std::string line = "the board now: " + domain + ", hypervisor " + on_off(now.enabled);
  if (now.enabled != trace.enabled_before) {
    line += std::string(" (") + on_off(trace.enabled_before) + " before the start";
    if (now.enabled && !now.other_guests.empty()) line += "; guests run: " + joined(now.other_guests);
    line += ")";
  }
  std::vector<std::string> fixes;
  if (now.domain_state) fixes.push_back("tarvexctl stop " + name);
  // Disable is suggested only when this hypervisor was off before the start and no other guest
  // runs; stop comes first because a listed domain also blocks disabling.
  if (now.enabled && !trace.enabled_before && now.other_guests.empty()) fixes.push_back("tarvexctl disable");
  if (!fixes.empty()) {
    line += "; clear it with: " + fixes.front();
    if (fixes.size() > 1) line += " && " + fixes.back();
  }
  return line;
}

}  // namespace tarvex::ctl
