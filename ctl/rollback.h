// What a failed or interrupted start undoes, decided from the board as
// sysfs shows it after the failure rather than from what the start
// believes it did: another client may have destroyed the domain or
// disabled the hypervisor meanwhile. Pure: the caller reads the board,
// sends the messages and reads the board again.
#ifndef TARVEX_CTL_ROLLBACK_H_
#define TARVEX_CTL_ROLLBACK_H_

#include <optional>
#include <string>
#include <vector>

#include "ctl/board.h"

namespace tarvex::ctl {

// What the start itself did, and the board before it.
struct StartTrace {
  std::string name;             // the guest's domain name
  bool enabled_before = false;  // the hypervisor was on before the start
  bool we_enabled = false;      // this start's Enable switched it on
  bool created = false;         // this start's Create answered 0
};

// The part of the board a rollback looks at.
struct BoardFacts {
  bool enabled = false;
  std::optional<std::string> domain_state;  // the guest's domain, when listed
  std::vector<std::string> other_guests;    // every other guest's name
};
BoardFacts facts_of(const Board& board, const std::string& name);

enum class UndoStep { Destroy, Disable };

// The next message that removes what the start left, or nothing. Destroy
// while this start's domain is listed; Disable when this start enabled the
// hypervisor, it is still on and no guest at all is listed. A step already
// tried is not chosen again.
std::optional<UndoStep> next_undo(const StartTrace& trace, const BoardFacts& now, bool destroy_tried,
                                  bool disable_tried);

// Whether `now` shows that `step` reached its goal, whatever its answer
// said (a Destroy answered -2 by a domain already gone did).
bool undo_reached(UndoStep step, const BoardFacts& now);

// The one line on the board after the rollback, e.g. "the board is as
// before: hypervisor disabled, no domain guest0" or "the board now: domain
// guest0 created, hypervisor enabled (disabled before the start); clear it
// with: tarvexctl stop guest0 && tarvexctl disable".
std::string board_line(const StartTrace& trace, const BoardFacts& now);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_ROLLBACK_H_
