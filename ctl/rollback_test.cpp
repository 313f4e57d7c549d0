/*
 * Table-driven checks of the rollback rules: each case fixes what the start did and the board
 * after the failure, then checks the first undo step chosen with nothing tried yet and the summary
 * line when the board stays that way. Further tests cover the tried flags, judging a step by the
 * board alone, how facts_of splits the named guest from the others, and escaping in the line.
 */
#include "ctl/rollback.h"

#include <gtest/gtest.h>

namespace tarvex::ctl {
namespace {

// The board after a failure, what the start had done, what the rollback
// sends first, and the line it ends with when the board stays like that.
struct Case {
  const char* what;
  StartTrace trace;
  BoardFacts now;
  std::optional<UndoStep> first;
  const char* line;
};

// StartTrace fields in order: name, enabled_before, we_enabled, created; here the hypervisor was
// off, and this start enabled it and created the domain.
const StartTrace kFromClean{"guest0", false, true, true};    // enabled and created
// The hypervisor was already on and this start only created the domain, so Disable can never be
// chosen.
const StartTrace kBeside{"guest0", true, false, true};       // created beside others
// This start enabled the hypervisor but its Create was refused, so Destroy can never be chosen.
const StartTrace kEnabledOnly{"guest0", false, true, false};  // Create refused

TEST(Rollback, UndoesWhatTheBoardStillShows) {
  // BoardFacts fields in order: enabled, domain_state, other_guests.
  const Case cases[] = {
      {"our domain and hypervisor are there", kFromClean, {true, "created", {}}, UndoStep::Destroy,
       "the board now: domain guest0 created, hypervisor enabled (disabled before the start); clear it with: "
       "tarvexctl stop guest0 && tarvexctl disable"},
      {"another client destroyed the domain", kFromClean, {true, std::nullopt, {}}, UndoStep::Disable,
       "the board now: no domain guest0, hypervisor enabled (disabled before the start); clear it with: "
       "tarvexctl disable"},
      {"another client disabled too", kFromClean, {false, std::nullopt, {}}, std::nullopt,
       "the board is as before: hypervisor disabled, no domain guest0"},
      {"another guest started meanwhile", kFromClean, {true, std::nullopt, {"other"}}, std::nullopt,
       "the board now: no domain guest0, hypervisor enabled (disabled before the start; guests run: other)"},
      {"a domain of that name after a refused Create is not ours", kEnabledOnly, {true, "running", {}},
       std::nullopt,
       "the board now: domain guest0 running, hypervisor enabled (disabled before the start); clear it with: "
       "tarvexctl stop guest0 && tarvexctl disable"},
      {"refused Create, another client disabled", kEnabledOnly, {false, std::nullopt, {}}, std::nullopt,
       "the board is as before: hypervisor disabled, no domain guest0"},
      {"beside a guest: destroy only", kBeside, {true, "created", {"other"}}, UndoStep::Destroy,
       "the board now: domain guest0 created, hypervisor enabled; clear it with: tarvexctl stop guest0"},
      {"beside a guest, domain gone: never disable", kBeside, {true, std::nullopt, {}}, std::nullopt,
       "the board is as before: hypervisor enabled, no domain guest0"},
      {"another client disabled a hypervisor that was on before", kBeside, {false, std::nullopt, {}},
       std::nullopt, "the board now: no domain guest0, hypervisor disabled (enabled before the start)"},
  };
  for (const Case& c : cases) {
    // Both tried flags are false, so this is the first step the rollback would send.
    EXPECT_EQ(next_undo(c.trace, c.now, false, false), c.first) << c.what;
    EXPECT_EQ(board_line(c.trace, c.now), c.line) << c.what;
  }
}

TEST(Rollback, AStepTriedOnceIsNotRepeated) {
  const BoardFacts both{true, "created", {}};
  // Destroy was tried but the domain is still listed, so Disable is not chosen either, since
  // next_undo requires no domain of that name listed.
  EXPECT_EQ(next_undo(kFromClean, both, true, false), std::nullopt) << "destroy refused: no disable under it";
  const BoardFacts enabled{true, std::nullopt, {}};
  // Once the board shows the domain gone, Disable follows the tried Destroy; once Disable is also
  // tried, nothing is left to choose.
  EXPECT_EQ(next_undo(kFromClean, enabled, true, false), UndoStep::Disable);
  EXPECT_EQ(next_undo(kFromClean, enabled, true, true), std::nullopt);
}

TEST(Rollback, AStepIsJudgedByTheBoardNotByItsAnswer) {
  // Destroy counts as reached whenever the domain is gone, whoever else runs.
  EXPECT_TRUE(undo_reached(UndoStep::Destroy, {true, std::nullopt, {"other"}}));
  EXPECT_FALSE(undo_reached(UndoStep::Destroy, {true, "created", {}}));
  EXPECT_TRUE(undo_reached(UndoStep::Disable, {false, std::nullopt, {}}));
  EXPECT_FALSE(undo_reached(UndoStep::Disable, {true, std::nullopt, {}}));
}

TEST(Rollback, FactsSplitTheGuestFromTheOthersAndSkipTheRoot) {
  Board board;
  board.enabled = true;
  board.domains = {{0, "root", "running", "0-3", "", {}},
                   {1, "other", "running", "1", "", {}},
                   {2, "guest0", "created", "2", "", {}}};
  // Expected: the root at id 0 appears neither as the guest nor among other_guests.
  const BoardFacts f = facts_of(board, "guest0");
  EXPECT_TRUE(f.enabled);
  EXPECT_EQ(f.domain_state, "created");
  EXPECT_EQ(f.other_guests, std::vector<std::string>{"other"});
  EXPECT_EQ(facts_of(board, "absent").domain_state, std::nullopt);
}

TEST(Rollback, NamesInTheLineAreEscaped) {
  StartTrace trace = kFromClean;
  trace.name = "g\n0";
  // The newline in the name appears as the two characters backslash and n, keeping the summary on
  // one line.
  EXPECT_EQ(board_line(trace, {false, std::nullopt, {}}), "the board is as before: hypervisor disabled, no domain g\\n0");
}

}  // namespace
}  // namespace tarvex::ctl
