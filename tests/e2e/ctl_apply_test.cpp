// `tarvexctl apply` on devsim with the real daemon: the board brought to
// the declared guests, a second apply that sends nothing, pruning, a bad
// definition that keeps everything as it was, the dry run and JSON
// documents, changed definitions of running guests, and a failure midway
// that says what was applied.
#include <filesystem>

#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

// Fixture for `apply`: each test writes guest definitions into decl/ and runs `tarvexctl apply` on
// that directory. It then checks the daemon's store under etc/tarvex/guests and the domains that
// sysfs lists.
class CtlApply : public CtlTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first because sandbox_, gconf_ and guest_config come from CtlTest.
    // guest1 gets the CPU byte 0x04. The clash case later shows that 0x02 means CPU 1, which
    // guest0 uses, so 0x04 keeps the two guests on different CPUs.
    CtlTest::SetUp();
    g1conf_ = guest_config("guest1", {0x04}, "g1.cfg");
    // The directory exists from the start, so apply on an empty decl/ finds no guests instead of
    // failing on a missing path, which is exit status 1 as the "nowhere" run shows.
    fs::create_directories(sandbox_.path("decl"));
  }

  // decl/NAME.json holding `text`.
  void declare(const std::string& name, const std::string& text) { text_file("decl/" + name + ".json", text); }
  // guest0 has no "state" key and is started by apply, so an absent state means running. guest1 is
  // declared stopped, so apply only defines it.
  void declare_both() {
    declare("guest0", plain_definition("guest0", gconf_, "0x40000000", ", \"autostart\": true"));
    declare("guest1", plain_definition("guest1", g1conf_, "0x40000000", ", \"state\": \"stopped\""));
  }

  // The operand is inserted in front of the options, so apply({"--prune"}) runs ctl({"apply",
  // <sandbox>/decl, "--prune"}).
  RunResult apply(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"apply", sandbox_.path("decl")});
    return ctl(options);
  }

  // A guest counts as defined when the daemon has written its definition file into the sandbox's
  // etc/tarvex/guests.
  bool stored(const std::string& name) const { return fs::exists(sandbox_.path("etc/tarvex/guests/" + name + ".json")); }
  // Whether sysfs lists a domain named `name`.
  bool running(const std::string& name) const { return !sysfs_id(name).empty(); }

  // The sysfs directory of the domain named `name`, or "".
  std::string sysfs_id(const std::string& name) const {
    // With no domains directory, no domain exists, so the result is "".
    const fs::path dir = sandbox_.path("sys/devices/tarvex/domains");
    if (!fs::exists(dir)) return "";
    // Each entry's file name is parsed as a decimal domain id, and that domain's "name" attribute
    // is read through sysfs() and compared. The first match returns its directory name.
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (sysfs(static_cast<uint32_t>(std::stoul(entry.path().filename().string())), "name") == name)
        return entry.path().filename().string();
    }
    return "";
  }

  // Path of guest1's domain configuration, built in SetUp.
  std::string g1conf_;
};

// Driver requests and daemon messages so far: a second apply adds neither.
struct Traffic {
  // Both counts must match for the defaulted == to hold, so a second apply may add neither a
  // driver request nor a daemon message.
  std::size_t requests, messages;
  bool operator==(const Traffic&) const = default;
};

TEST_F(CtlApply, FromNothingThenAgainThenPruned) {
  declare_both();
  // First apply: guest0 is defined and started, guest1 is only defined, so 2 guests changed.
  RunResult r = apply();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "guest0: define, start\nguest1: define\napply: 2 changed, 0 already as declared\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(running("guest0"));
  EXPECT_FALSE(running("guest1"));
  // Autostart is stored as declared. guest1 has no "autostart" key and is stored with false.
  EXPECT_NE(read_text_file(sandbox_.path("etc/tarvex/guests/guest0.json")).find("\"autostart\": true"),
            std::string::npos);
  EXPECT_NE(read_text_file(sandbox_.path("etc/tarvex/guests/guest1.json")).find("\"autostart\": false"),
            std::string::npos);
  // The state is the board's: it is not written into the stored file.
  EXPECT_EQ(read_text_file(sandbox_.path("etc/tarvex/guests/guest1.json")).find("state"), std::string::npos);

  // Snapshot taken after the first apply, so the comparison below covers only the second one.
  const Traffic before{sandbox_.journal_requests().size(), messages_served()};
  r = apply();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "apply: nothing to change (2 guests as declared)\n");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Traffic{sandbox_.journal_requests().size(), messages_served()}), before);

  // Without --prune a guest no longer declared is left alone.
  fs::remove(sandbox_.path("decl/guest0.json"));
  // guest0 still runs and stays stored but is no longer declared, so only guest1 is counted.
  r = apply();
  EXPECT_EQ(r.out, "apply: nothing to change (1 guest as declared)\n");
  r = apply({"--prune"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Pruning stops guest0 before undefining it. guest1 is counted as already as declared.
  EXPECT_EQ(r.out, "guest0: stop, undefine\napply: 1 changed, 1 already as declared\n");
  EXPECT_FALSE(running("guest0"));
  EXPECT_FALSE(stored("guest0"));
  EXPECT_TRUE(stored("guest1"));

  // One file is a PATH as well as a directory; state "stopped" stops.
  const std::string one = text_file("one.json", plain_definition("guest1", g1conf_));
  ASSERT_EQ(ctl({"apply", one}).out, "guest1: start\napply: 1 changed, 0 already as declared\n");
  ASSERT_EQ(apply().out, "guest1: stop\napply: 1 changed, 0 already as declared\n");
  EXPECT_FALSE(running("guest1"));
}

// Every definition in the set is checked before anything is sent. One bad file fails the whole
// apply with status 1 and no stdout, and the good guest0 is neither defined nor started.
TEST_F(CtlApply, ABadDefinitionAmongGoodOnesChangesNothing) {
  struct Case {
    const char* what;
    std::string file, text, error;
  };
  // Every expected error names this file, the one each case overwrites.
  const std::string bad = sandbox_.path("decl/guest1.json");
  // This configuration gives guest1 CPU 1, which guest0 also takes. That clash only shows when
  // both guests are started by the same apply.
  const std::string clash = guest_config("guest1", {0x02}, "clash.cfg");  // guest0's CPU 1
  // Four checks: CPUs taken by two guests of the set, the image address preflight, a state other
  // than running or stopped, and the same guest name in two files.
  const std::vector<Case> cases = {
      {"CPU of another guest to start", "guest1", plain_definition("guest1", clash),
       bad + ": \"domain\": " + clash + " gives the domain CPU 1, which the guest \"guest0\", also started by this "
             "apply, takes; give each its own CPUs"},
      {"preflight", "guest1", plain_definition("guest1", g1conf_, "0x50000000"),
       bad + ": \"image.vaddr\": 0x50000000 with the 3000-byte image " + bin_ +
           " does not lie inside one memory region of the domain (0x40000000-0x40ffffff); fix the address"},
      {"state", "guest1", plain_definition("guest1", g1conf_, "0x40000000", ", \"state\": \"paused\""),
       bad + ": \"state\" must be \"running\" or \"stopped\""},
      {"twice", "guest1", plain_definition("guest0", gconf_),
       bad + ": declares the guest \"guest0\" again (first in " + sandbox_.path("decl/guest0.json") +
           "); declare each guest once"},
  };
  // guest0's valid definition stays in place for every case; only decl/guest1.json changes.
  declare("guest0", plain_definition("guest0", gconf_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    declare(c.file, c.text);
    // The plain run and the dry run with JSON must both fail the same way. The error goes to
    // stderr and no JSON document is printed.
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--dry-run", "--json"}}) {
      const RunResult r = apply(options);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "tarvexctl: " + c.error + "\ntarvexctl: apply: nothing changed\n");
    }
  }
  // After all eight failed runs nothing is stored, and neither the daemon nor the driver saw a
  // request.
  EXPECT_FALSE(stored("guest0"));
  EXPECT_EQ(messages_served(), 0u);
  EXPECT_TRUE(sandbox_.journal_requests().empty());

  // A missing operand path gets the OS error text and the same closing "nothing changed" line,
  // with status 1.
  const RunResult missing = ctl({"apply", sandbox_.path("nowhere")});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, "tarvexctl: apply: " + sandbox_.path("nowhere") +
                             ": No such file or directory (os error 2)\ntarvexctl: apply: nothing changed\n");
  // No operand at all is a usage error with status 2 and only the usage line.
  const RunResult usage = ctl({"apply"});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.err, "tarvexctl: apply: missing operand; usage: tarvexctl apply PATH [OPTIONS]\n");
}

// The documents read back with python3's json module: one line per guest,
// "name action-or-none before-state after-state [message]".
constexpr char kSummary[] =
    "import json,sys\n"
    "d=json.load(sys.stdin)\n"
    "print(d['schema'], d['changed'], d['dry_run'])\n"
    "for g in d['guests']:\n"
    "  a=g['action'] if g['action']=='none' else ','.join(g['action'])\n"
    "  f=lambda s: '%s/%s/%s' % (s['defined'], s['state'], s['autostart'])\n"
    "  print(g['name'], a, f(g['before']), f(g['after']), g.get('message', ''))\n";

// `--dry-run` prints the planned actions and the would-change counts, and changes nothing, with
// and without `--json`.
TEST_F(CtlApply, DryRunAndJsonDocuments) {
  declare_both();
  RunResult r = apply({"--dry-run"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "guest0: define, start\nguest1: define\napply: dry run, nothing changed; 2 would change, "
                   "0 already as declared\n");
  r = apply({"--dry-run", "--json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // In the dry-run document, "changed" is True for the predicted result, and each "after" shows
  // the state apply would reach.
  EXPECT_EQ(python(kSummary, r.out).out,
            "1 True True\n"
            "guest0 define,start False/stopped/False True/running/True \n"
            "guest1 define False/stopped/False True/stopped/False \n");
  // The dry runs only read: nothing is stored and no daemon message was served.
  EXPECT_FALSE(stored("guest0"));
  EXPECT_EQ(messages_served(), 0u);

  // A real apply with `--json` reports the same actions and after-states, with dry_run False.
  r = apply({"--json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(python(kSummary, r.out).out,
            "1 True False\n"
            "guest0 define,start False/stopped/False True/running/True \n"
            "guest1 define False/stopped/False True/stopped/False \n");
  // Once the board matches, "changed" is False, the action is the string "none" rather than a
  // list, and before equals after.
  EXPECT_EQ(python(kSummary, apply({"--json"}).out).out,
            "1 False False\n"
            "guest0 none True/running/True True/running/True \n"
            "guest1 none True/stopped/False True/stopped/False \n");
}

TEST_F(CtlApply, ARunningGuestsChangedDefinitionWaitsForARestart) {
  declare_both();
  ASSERT_EQ(apply().exit_status, 0);
  // The sysfs id is kept so the check below can show guest0's domain was not restarted.
  const std::string id = sysfs_id("guest0");
  // A new image address: stored, but the running guest is left alone.
  declare("guest0", plain_definition("guest0", gconf_, "0x40001000", ", \"autostart\": true"));
  RunResult r = apply();
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "guest0: update; changed while running; takes effect at its next start (--restart-changed "
                   "restarts it now)\napply: 1 changed, 1 already as declared\n");
  // Same id: the running domain was left alone, though the stored file already holds the new
  // address.
  EXPECT_EQ(sysfs_id("guest0"), id);
  EXPECT_NE(read_text_file(sandbox_.path("etc/tarvex/guests/guest0.json")).find("0x40001000"), std::string::npos);

  // This definition also drops autostart, so the stored value turns false. `--restart-changed`
  // adds stop and start to the update.
  declare("guest0", plain_definition("guest0", gconf_, "0x40002000"));
  // Counting start ioctls before and after shows exactly one start, the restart of guest0.
  const uint64_t starts = calls("tarvex_domain_start_info_ioctl");
  r = apply({"--restart-changed", "--json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(python(kSummary, r.out).out,
            "1 True False\n"
            "guest0 update,autostart,stop,start True/running/True True/running/False \n"
            "guest1 none True/stopped/False True/stopped/False \n");
  EXPECT_EQ(calls("tarvex_domain_start_info_ioctl"), starts + 1);
  EXPECT_TRUE(running("guest0"));
}

// Steps run in order and are not rolled back. When a start fails, apply exits 1 and lists on
// stderr the steps done and the steps left.
TEST_F(CtlApply, AFailureMidwaySaysWhatWasApplied) {
  declare("guest0", plain_definition("guest0", gconf_));
  declare("guest1", plain_definition("guest1", g1conf_));
  // The first two stderr lines are the same in both failing runs: the driver's refusal and the
  // board state found afterwards.
  const std::string start_failed =
      "tarvexctl: apply: guest1: start guest1: start failed: the driver refused the request: EINVAL: Invalid "
      "argument (22); its log says why: journalctl -u tarvex\n"
      "tarvexctl: the board is as before: hypervisor enabled, no domain guest1\n";
  // Arms the fault for the next start ioctl after the ones counted so far.
  auto fail_next_start = [&] {
    sandbox_.set_faults("tarvex_domain_start_info_ioctl=EINVAL@" +
                        std::to_string(calls("tarvex_domain_start_info_ioctl") + 1));
  };
  // guest0 starts; guest1's start is the second.
  sandbox_.set_faults("tarvex_domain_start_info_ioctl=EINVAL@" +
                      std::to_string(calls("tarvex_domain_start_info_ioctl") + 2));
  RunResult r = apply();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // Progress is reported per step: guest1's define succeeded, and only its start is listed as not
  // applied.
  EXPECT_EQ(r.err, start_failed +
                       "tarvexctl: apply: applied: guest0 (define, start); guest1 (define)\n"
                       "tarvexctl: apply: not applied: guest1 (start)\n");
  EXPECT_TRUE(running("guest0"));
  EXPECT_FALSE(running("guest1"));
  // guest1 stays defined after its start failed: steps already done are kept.
  EXPECT_TRUE(stored("guest1"));

  // With --json the document shows the board as found afterwards.
  fail_next_start();
  // Only guest1's start is left to do, and it fails again.
  r = apply({"--json"});
  EXPECT_EQ(r.exit_status, 1);
  // guest0 is already as declared and guest1's only step failed, so nothing was applied.
  EXPECT_EQ(r.err, start_failed +
                       "tarvexctl: apply: applied: nothing\n"
                       "tarvexctl: apply: not applied: guest1 (start)\n");
  // The document reports the board as found after the failure, so "changed" is False. guest0's
  // autostart is False because neither definition sets it. guest1's message holds both error lines
  // and prints across two lines.
  EXPECT_EQ(python(kSummary, r.out).out,
            "1 False False\n"
            "guest0 none True/running/False True/running/False \n"
            "guest1 start True/stopped/False True/stopped/False start guest1: start failed: the driver refused the "
            "request: EINVAL: Invalid argument (22); its log says why: journalctl -u tarvex\n"
            "the board is as before: hypervisor enabled, no domain guest1\n");
}

}  // namespace
}  // namespace tarvex::test
