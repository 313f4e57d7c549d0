/*
 * Checks plan_apply and the reports without touching any board or disk. One guest is set against
 * each mix of stored, broken and running states; pruning is tried across several stored guests;
 * then the text and JSON reports of a small plan are compared. Helpers build definitions that
 * differ only in the fields a case names, so the actions compared as joined words show exactly
 * which difference the planner saw.
 */
#include "ctl/apply_plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvex::ctl {
namespace {

// Domain path derives from the name. Passing another `bin` yields a definition that the planner
// treats as changed against one stored with the default, as the "changed" cases expect.
GuestDefinition def(const std::string& name, bool autostart = false, GuestState state = GuestState::Running,
                    const std::string& bin = "/srv/a.bin") {
  GuestDefinition d;
  d.name = name;
  d.system = "/srv/p.cfg";
  d.domain = "/srv/" + name + ".cfg";
  d.image = PlainImage{bin, "0x40000000"};
  d.autostart = autostart;
  d.state = state;
  return d;
}

// A valid stored entry: defined true, holding `d` itself, running as given.
CurrentGuest stored(const GuestDefinition& d, bool running) { return {d.name, true, d, running}; }

std::string words(const GuestPlan& p) {
  std::string s;
  // Joined with "," and no spaces; a plan with no actions gives "".
  for (ApplyAction a : p.actions) s += (s.empty() ? "" : ",") + std::string(action_word(a));
  return s;
}

struct PlanCase {
  const char* what;
  GuestDefinition declared;
  std::optional<CurrentGuest> current;
  ApplyOptions options;
  std::string actions;
  bool changed_while_running;
  GuestFacts after;
};

TEST(ApplyPlan, OneGuestAgainstWhatIsStoredAndRunning) {
  const auto stopped = GuestState::Stopped;
  // broken: a stored file with no valid definition, planned as update. running_undefined: a domain
  // that runs with nothing stored, planned as define only, since it already runs.
  const CurrentGuest broken{"g", true, std::nullopt, false};
  const CurrentGuest running_undefined{"g", false, std::nullopt, true};
  const std::vector<PlanCase> cases = {
      {"new", def("g"), std::nullopt, {}, "define,start", false, {true, true, false}},
      {"new, stopped, autostart", def("g", true, stopped), std::nullopt, {}, "define", false, {true, false, true}},
      {"as declared", def("g"), stored(def("g"), true), {}, "", false, {true, true, false}},
      {"as declared, stopped", def("g", false, stopped), stored(def("g"), false), {}, "", false, {true, false, false}},
      {"autostart only", def("g", true), stored(def("g"), true), {}, "autostart", false, {true, true, true}},
      {"to stop", def("g", false, stopped), stored(def("g"), true), {}, "stop", false, {true, false, false}},
      {"changed, stopped", def("g", false, GuestState::Running, "/b"), stored(def("g"), false), {}, "update,start",
       false, {true, true, false}},
      {"changed while running", def("g", false, GuestState::Running, "/b"), stored(def("g"), true), {}, "update",
       true, {true, true, false}},
      {"changed while running, restarted", def("g", true, GuestState::Running, "/b"), stored(def("g"), true),
       {false, true}, "update,autostart,stop,start", false, {true, true, true}},
      {"changed, to stop", def("g", false, stopped, "/b"), stored(def("g"), true), {false, true}, "update,stop",
       false, {true, false, false}},
      {"broken entry", def("g"), broken, {}, "update,start", false, {true, true, false}},
      {"running, never defined", def("g"), running_undefined, {}, "define", false, {true, true, false}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CurrentGuest> current;
    if (c.current) current.push_back(*c.current);
    const auto plan = plan_apply({c.declared}, current, c.options);
    // One declared guest and no pruning always give exactly one plan entry.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(words(plan[0]), c.actions);
    EXPECT_EQ(plan[0].changed_while_running, c.changed_while_running);
    EXPECT_EQ(plan[0].after, c.after);
    EXPECT_EQ(plan_changes(plan), !c.actions.empty());
  }
}

TEST(ApplyPlan, PruneTouchesOnlyStoredGuestsNotDeclared) {
  // broken is defined, so pruning undefines it. adhoc has defined false, so pruning leaves it out
  // of the plan.
  const std::vector<CurrentGuest> current = {
      stored(def("keep"), true),
      stored(def("idle"), false),
      stored(def("busy"), true),
      {"broken", true, std::nullopt, false},
      {"adhoc", false, std::nullopt, true},  // started from a file: not ours to prune
  };
  // Without prune, only the declared guest is planned.
  EXPECT_EQ(plan_apply({def("keep")}, current, {}).size(), 1u);
  const auto plan = plan_apply({def("keep")}, current, {true, false});
  std::vector<std::pair<std::string, std::string>> got;
  for (const GuestPlan& p : plan) got.emplace_back(p.name, words(p));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"keep", ""}, {"idle", "undefine"}, {"busy", "stop,undefine"}, {"broken", "undefine"}};
  EXPECT_EQ(got, want);
  // plan[2] is "busy"; a pruned guest's after facts are all false.
  EXPECT_EQ(plan[2].after, (GuestFacts{false, false, false}));
}

TEST(ApplyPlan, Reports) {
  // Both are stored and running as declared, so the text uses the declared count, 2.
  const auto same = plan_apply({def("a"), def("b")}, {stored(def("a"), true), stored(def("b"), true)}, {});
  EXPECT_EQ(apply_text(same, false, 2), "apply: nothing to change (2 guests as declared)\n");

  // a is unchanged; b runs with a new bin and gets update plus the note; c is new and gets define
  // and start.
  const auto plan = plan_apply({def("a"), def("b", false, GuestState::Running, "/new"), def("c")},
                               {stored(def("a"), true), stored(def("b"), true)}, {});
  EXPECT_EQ(apply_text(plan, true, 3),
            "b: update; changed while running; takes effect at its next start (--restart-changed restarts it now)\n"
            "c: define, start\n"
            "apply: dry run, nothing changed; 2 would change, 1 already as declared\n");
  const auto doc = nlohmann::json::parse(apply_json(plan, true, true));
  EXPECT_EQ(doc["changed"], true);
  EXPECT_EQ(doc["dry_run"], true);
  ASSERT_EQ(doc["guests"].size(), 3u);
  // An untouched guest gets the string "none" and no message key.
  EXPECT_EQ(doc["guests"][0]["action"], "none");
  EXPECT_FALSE(doc["guests"][0].contains("message"));
  EXPECT_EQ(doc["guests"][1]["action"], nlohmann::json::array({"update"}));
  EXPECT_EQ(doc["guests"][1]["message"], "changed while running; takes effect at its next start (--restart-changed restarts it now)");
  // A guest that did not exist reports stopped and undefined before, and running and defined
  // after.
  EXPECT_EQ(doc["guests"][2]["before"], nlohmann::json::parse(R"({"defined":false,"state":"stopped","autostart":false})"));
  EXPECT_EQ(doc["guests"][2]["after"], nlohmann::json::parse(R"({"defined":true,"state":"running","autostart":false})"));
}

}  // namespace
}  // namespace tarvex::ctl
