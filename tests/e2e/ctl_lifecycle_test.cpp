// tarvexctl's everyday commands with the real daemon on devsim:
// definitions, start and stop of one guest among others, disable, the
// JSON documents read back with an independent parser against sysfs, the
// metrics through promtool, autostart, exit statuses and help.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

// The driver model's state with nothing mapped, enabled or running.
constexpr char kCleanBoard[] = "mapped 0 0\nenabled 0\nroot_pci 0\ndebug 0\n";

// Fixture for the everyday-command tests, adding helpers that check both the exit status and that
// a successful command prints nothing.
class CtlLifecycle : public CtlTest {
 protected:
  // Writes `text` to `<name>.json` in the sandbox and defines it; a successful define must be
  // silent on both streams.
  void define(const std::string& name, const std::string& text) {
    const RunResult r = ctl({"define", text_file(name + ".json", text)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_EQ(r.out + r.err, "");
  }
  // On failure this prints the command word and the daemon's log, which shows the failing step of
  // a sequence; being ASSERT-based, callers wrap it in ASSERT_NO_FATAL_FAILURE so the test stops
  // there.
  void succeeds(const std::vector<std::string>& args) {
    const RunResult r = ctl(args);
    ASSERT_EQ(r.exit_status, 0) << args[0] << ": " << r.err << "\ndaemon:\n" << daemon_.out();
    ASSERT_EQ(r.out + r.err, "") << args[0];
  }
  // A domain counts as running while its sysfs directory exists, so a stop is checked by that
  // directory disappearing.
  bool running(uint32_t id) const {
    return std::filesystem::exists(sandbox_.path("sys/devices/tarvex/domains/" + std::to_string(id)));
  }
};

// Define must resolve relative paths against the definition file's directory and store a
// pretty-printed document with an explicit "autostart": false.
TEST_F(CtlLifecycle, DefinitionsAreStoredWithAbsolutePathsAndAutostart) {
  // Relative paths are taken from the definition's directory.
  std::filesystem::create_directories(sandbox_.path("defs"));
  text_file("defs/guest0.json",
            "{\"name\": \"guest0\", \"system\": \"../p.cfg\", \"domain\": \"../g.cfg\", "
            "\"image\": {\"bin\": \"../image.bin\", \"vaddr\": \"0x40000000\"}}");
  ASSERT_EQ(ctl({"define", sandbox_.path("defs/guest0.json")}).exit_status, 0);
  const std::string stored = read_text_file(sandbox_.path("etc/tarvex/guests/guest0.json"));
  // The expected paths keep the "defs/.." segment: "../p.cfg" in defs/guest0.json is stored as
  // "<sandbox>/defs/../p.cfg", joined but not normalised.
  const std::string dir = sandbox_.path("defs/..");
  EXPECT_EQ(stored, "{\n  \"name\": \"guest0\",\n  \"system\": \"" + dir + "/p.cfg\",\n  \"domain\": \"" + dir +
                        "/g.cfg\",\n  \"image\": {\n    \"bin\": \"" + dir +
                        "/image.bin\",\n    \"vaddr\": \"0x40000000\"\n  },\n  \"autostart\": false\n}\n");
  // dump must print the stored file byte for byte.
  EXPECT_EQ(ctl({"dump", "guest0"}).out, stored);

  ASSERT_EQ(ctl({"autostart", "guest0"}).exit_status, 0);
  EXPECT_NE(ctl({"dump", "guest0"}).out.find("\"autostart\": true"), std::string::npos);
  ASSERT_EQ(ctl({"autostart", "guest0", "--off"}).exit_status, 0);
  // Turning autostart off must restore the exact stored text, so the toggle rewrites the field
  // rather than appending one.
  EXPECT_EQ(ctl({"dump", "guest0"}).out, stored);

  ASSERT_EQ(ctl({"undefine", "guest0"}).exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(sandbox_.path("etc/tarvex/guests/guest0.json")));
  // A second undefine of the same name fails with status 1 and points to list.
  const RunResult again = ctl({"undefine", "guest0"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, "tarvexctl: no guest named \"guest0\" is defined (see: tarvexctl list)\n");
  // Define, dump, autostart and undefine leave the sandbox's journal empty.
  EXPECT_TRUE(sandbox_.journal().empty());
}

TEST_F(CtlLifecycle, StopEndsOneGuestAndDisableWaitsForTheLast) {
  define("guest0", plain_definition("guest0", gconf_));
  // guest1 takes CPU set 0x08, apart from guest0's 0x02, so both can run at once.
  define("guest1", plain_definition("guest1", guest_config("guest1", {0x08}, "g1.cfg")));
  ASSERT_NO_FATAL_FAILURE(succeeds({"start", "guest0"}));
  // -v shows each step and the daemon's answer.
  const RunResult verbose = ctl({"-v", "start", "guest1"});
  ASSERT_EQ(verbose.exit_status, 0) << verbose.err;
  // The hypervisor is already on from guest0's start, so Enable answers -16; tarvexctl reads that
  // as already enabled and carries on with Create, Load and Start.
  EXPECT_EQ(verbose.out,
            "enable: Enable answered -16\nenable: the hypervisor was already enabled\ncreate: Create answered 0\n"
            "load image: Load answered 0\nstart: Start answered 0\n");
  // Domain ids follow start order: root is 0, guest0 got 1, guest1 got 2.
  ASSERT_EQ(sysfs(1, "name"), "guest0");
  ASSERT_EQ(sysfs(2, "name"), "guest1");
  // The image arrived where the definition put it.
  const Bytes image = binary_image(3000);
  // The image is rebuilt with the same size to compare with the 3000 bytes read from domain 1 at
  // the definition's vaddr 0x40000000.
  EXPECT_EQ(sandbox_.read_guest(1, 0x40000000, 3000), std::string(image.begin(), image.end()));

  // Stopping guest0 removes only domain 1; guest1 and the root domain 0 keep running.
  ASSERT_NO_FATAL_FAILURE(succeeds({"stop", "guest0"}));
  EXPECT_FALSE(running(1));
  EXPECT_EQ(sysfs(2, "state"), "running");
  EXPECT_TRUE(running(0));

  // Disable is refused with status 1 while any guest runs, and the message names those guests.
  const RunResult refused = ctl({"disable"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "tarvexctl: disable: guests still run (guest1); stop them first: tarvexctl stop --all\n");
  // Once stopped, guest0 is not running, so stopping it again is an error rather than a no-op.
  const RunResult gone = ctl({"stop", "guest0"});
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_EQ(gone.err, "tarvexctl: stop guest0: no guest named \"guest0\" is running\n");

  ASSERT_NO_FATAL_FAILURE(succeeds({"stop", "guest1"}));
  ASSERT_NO_FATAL_FAILURE(succeeds({"disable"}));
  // With the last guest stopped and the hypervisor disabled, every counter in the driver model is
  // back to zero.
  EXPECT_EQ(sandbox_.model_state(), kCleanBoard);
  // A disable on an already disabled board still succeeds with no output.
  ASSERT_NO_FATAL_FAILURE(succeeds({"disable"}));  // already off: nothing to do
}

// list --json and info --json are parsed with python's json module and compared field by field
// with what sysfs shows.
TEST_F(CtlLifecycle, ListAndInfoJsonAgreeWithSysfs) {
  define("guest0", plain_definition("guest0", gconf_, "0x40000000", ", \"autostart\": true"));
  define("linux0", linux_definition());
  // idle is defined but never started, so it appears only among the definitions.
  define("idle", plain_definition("idle", guest_config("idle", {0x10}, "idle.cfg")));
  ASSERT_NO_FATAL_FAILURE(succeeds({"start", "guest0"}));
  ASSERT_NO_FATAL_FAILURE(succeeds({"start", "linux0"}));

  // Every domain's attributes as sysfs has them, then what list says.
  const std::string check_list = R"(
import json, sys
doc = json.load(sys.stdin)
print(doc["schema"], doc["hypervisor"]["enabled"])
for d in doc["domains"]:
    print(d["id"], d["name"], d["state"], d["cpus_assigned"], d["cpus_failed"] or "-", d["cpu_count"],
          d["defined"], d["autostart"])
for g in doc["defined"]:
    print(g["name"], g["autostart"], g["running"])
)";
  const RunResult list = ctl({"list", "--json"});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  // First expected line: schema 1 and hypervisor enabled, printed by python as True.
  std::string want = "1 True\n";
  // Ids 0 to 2 are root, guest0 and linux0; root keeps CPUs 0,3-7, six of them, after guest0 took
  // CPU 1 and linux0 CPU 2.
  for (uint32_t id : {0u, 1u, 2u}) {
    const std::string name = sysfs(id, "name");
    const std::string failed = sysfs(id, "cpus_failed_list");
    // Here the root domain is the only running domain without a definition, recognised by its
    // sysfs name "root".
    const bool defined = name != "root";
    // An empty cpus_failed list prints as "-" on both sides (the script uses `or "-"`); only
    // guest0 was defined with autostart true.
    want += std::to_string(id) + " " + name + " " + sysfs(id, "state") + " " + sysfs(id, "cpus_assigned_list") +
            " " + (failed.empty() ? "-" : failed) + " " + (id == 0 ? "6" : "1") + " " + (defined ? "True" : "False") +
            " " + (name == "guest0" ? "True" : "False") + "\n";
  }
  // The definitions come in name order, each with its autostart flag and whether it runs.
  want += "guest0 True True\nidle False False\nlinux0 False True\n";
  EXPECT_EQ(python(check_list, list.out).out, want) << list.out;

  const std::string check_info = R"(
import json, sys
doc = json.load(sys.stdin)
d = doc["domain"]
print(doc["schema"], doc["hypervisor"]["enabled"], doc["name"], doc["defined"], doc["running"], d["id"],
      d["state"], d["cpus_assigned"], sorted(d["exits"]) == sorted(%s), all(v >= 0 for v in d["exits"].values()))
)";
  const std::string counters =
      "['vmexits_total','vmexits_virt_irq','vmexits_virt_sgi','vmexits_hypercall','vmexits_mmio',"
      "'vmexits_maintenance','vmexits_management','vmexits_psci','vmexits_smccc']";
  std::string script = check_info;
  // The counter names replace "%s", so the script checks that the exits object has exactly these
  // keys and that no value is negative.
  script.replace(script.find("%s"), 2, counters);
  const RunResult info = ctl({"info", "linux0", "--json"});
  ASSERT_EQ(info.exit_status, 0) << info.err;
  // linux0 runs as domain 2.
  EXPECT_EQ(python(script, info.out).out,
            "1 True linux0 True True 2 " + sysfs(2, "state") + " " + sysfs(2, "cpus_assigned_list") + " True True\n");
  // A defined guest that does not run has a null domain.
  EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); print(d['running'], d['domain'])",
                   ctl({"info", "idle", "--json"}).out)
                .out,
            "False None\n");

  const RunResult text = ctl({"list"});
  // Columns are padded to the widest value; a defined guest that is not running shows "-" for id
  // and CPUs and "shut off", and the root domain shows "-" for autostart.
  EXPECT_EQ(text.out,
            "hypervisor: enabled\n"
            "ID  NAME    STATE     CPUS   AUTOSTART\n"
            "0   root    running   0,3-7  -\n"
            "1   guest0  running   1      yes\n"
            "2   linux0  running   2      no\n"
            "-   idle    shut off  -      no\n");
  ASSERT_NO_FATAL_FAILURE(succeeds({"stop", "--all"}));
  // After stop --all only the root domain 0 is left in the document.
  EXPECT_EQ(python("import json,sys; d=json.load(sys.stdin); print([x['id'] for x in d['domains']])",
                   ctl({"list", "--json"}).out)
                .out,
            "[0]\n");
}

TEST_F(CtlLifecycle, MetricsPassPromtoolAndTheTextfileIsReplacedWhole) {
  define("guest0", plain_definition("guest0", gconf_));
  ASSERT_NO_FATAL_FAILURE(succeeds({"start", "guest0"}));
  const RunResult metrics = ctl({"metrics"});
  ASSERT_EQ(metrics.exit_status, 0) << metrics.err;
  // The last entry is a prefix without a value, since the PSCI exit count is not fixed; root
  // reports 7 CPUs here because only guest0 took one.
  for (const std::string line :
       {"tarvex_up 1\n", "tarvex_hypervisor_enabled 1\n",
        "tarvex_domain_state{id=\"1\",name=\"guest0\",state=\"running\"} 1\n",
        "tarvex_domain_cpus{id=\"1\",name=\"guest0\"} 1\n", "tarvex_domain_cpus{id=\"0\",name=\"root\"} 7\n",
        "# TYPE tarvex_domain_vmexits_total counter\n", "# TYPE tarvex_domain_vmexits_smccc_total counter\n",
        "tarvex_domain_vmexits_psci_total{id=\"1\",name=\"guest0\"} "}) {
    EXPECT_NE(metrics.out.find(line), std::string::npos) << line << "\n" << metrics.out;
  }

  const std::string dir = sandbox_.path("textfile");
  std::filesystem::create_directories(dir);
  ASSERT_NO_FATAL_FAILURE(succeeds({"metrics", "--textfile", dir}));
  const std::string written = read_text_file(dir + "/tarvex.prom");
  // Only the text before the first domain_state HELP line is compared between the two reads.
  EXPECT_EQ(written.substr(0, written.find("# HELP tarvex_domain_state")),
            metrics.out.substr(0, metrics.out.find("# HELP tarvex_domain_state")));
  std::size_t files = 0;
  // Exactly one entry in the directory means no temporary file from writing tarvex.prom remained.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";

  // A daemon that is gone reads as tarvex_up 0, still with status 0.
  daemon_.send_signal(SIGTERM);
  // The metrics command then runs with no daemon behind the socket.
  ASSERT_TRUE(daemon_.wait_exit().has_value());
  const RunResult down = ctl({"metrics"});
  EXPECT_EQ(down.exit_status, 0);
  EXPECT_NE(down.out.find("\ntarvex_up 0\n"), std::string::npos) << down.out;

  // promtool is optional: without it the test skips after the checks above; with it, both the live
  // page and the daemon-down page must pass with no output.
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool missing (Debian package prometheus)";
  for (const std::string& text : {metrics.out, down.out}) {
    RunOptions options;
    options.stdin_text = text;
    const RunResult check = run({"/usr/bin/promtool", "check", "metrics"}, options);
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err << "\n" << text;
    EXPECT_EQ(check.out + check.err, "") << text;
  }
}

TEST_F(CtlLifecycle, AutostartGuestsStartAndStopAllEndsThem) {
  define("guest0", plain_definition("guest0", gconf_, "0x40000000", ", \"autostart\": true"));
  define("linux0", linux_definition());
  define("guest1", plain_definition("guest1", guest_config("guest1", {0x08}, "g1.cfg")));
  // linux0 gets autostart through the command, guest0 through its definition; guest1 has none.
  ASSERT_EQ(ctl({"autostart", "linux0"}).exit_status, 0);

  // Only guest0 and linux0 start, in name order, so id 3 is never created.
  ASSERT_NO_FATAL_FAILURE(succeeds({"start", "--all-autostart"}));
  EXPECT_EQ(sysfs(1, "name"), "guest0");  // names in sorted order
  EXPECT_EQ(sysfs(2, "name"), "linux0");
  EXPECT_FALSE(running(3));
  // Again: the running ones are left alone.
  ASSERT_NO_FATAL_FAILURE(succeeds({"start", "--all-autostart"}));
  // A second --all-autostart must not start anything new.
  EXPECT_FALSE(running(3));

  ASSERT_NO_FATAL_FAILURE(succeeds({"stop", "--all"}));
  EXPECT_FALSE(running(1));
  EXPECT_FALSE(running(2));
  ASSERT_NO_FATAL_FAILURE(succeeds({"disable"}));
  EXPECT_EQ(sandbox_.model_state(), kCleanBoard);
}

// Usage errors exit 2, failed operations 1 and an unreachable daemon 3; every error leaves
// standard output empty.
TEST_F(CtlLifecycle, ExitStatusesAndHelp) {
  define("guest0", plain_definition("guest0", gconf_));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"strat", "guest0"}, 2, "tarvexctl: unknown command 'strat'; see: tarvexctl help\n"},
      {{"stop", "--force", "guest0"}, 2, "tarvexctl: stop: unknown option '--force'; see: tarvexctl help stop\n"},
      {{"stop"}, 2, "tarvexctl: stop: missing operand; usage: tarvexctl stop NAME | --all\n"},
      {{"info"}, 2, "tarvexctl: info: missing operand; usage: tarvexctl info NAME [--json]\n"},
      {{"list", "extra"}, 2, "tarvexctl: list: unexpected operand 'extra'; usage: tarvexctl list [--json]\n"},
      {{"stop", "--all", "guest0"}, 2, "tarvexctl: stop: give a NAME or --all, not both\n"},
      {{"--timeout"}, 2, "tarvexctl: option '--timeout' needs a value; see: tarvexctl help\n"},
      {{"--timeout", "soon", "list"}, 2, "tarvexctl: --timeout takes a number of seconds from 1 to 3600, not 'soon'\n"},
      {{}, 2, "tarvexctl: no command given; see: tarvexctl help\n"},
      {{"help", "nothing"}, 2, "tarvexctl: help: unknown command 'nothing'; see: tarvexctl help\n"},
      {{"stop", "nobody"}, 1, "tarvexctl: stop nobody: no guest named \"nobody\" is running\n"},
      {{"info", "nobody"}, 1, "tarvexctl: info: no guest named \"nobody\" is defined or running\n"},
      {{"dump", "nobody"}, 1, "tarvexctl: no guest named \"nobody\" is defined (see: tarvexctl list)\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = ctl(c.args);
    EXPECT_EQ(r.exit_status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  const RunResult help = ctl({"help"});
  EXPECT_EQ(help.exit_status, 0);
  // Only the help text's first line is fixed; --help must print the same text.
  EXPECT_EQ(help.out.rfind("Usage: tarvexctl [OPTIONS] COMMAND [ARGS]\n", 0), 0u) << help.out;
  EXPECT_EQ(ctl({"--help"}).out, help.out);
  const RunResult stop_help = ctl({"stop", "--help"});
  EXPECT_EQ(stop_help.exit_status, 0);
  // Per-command help via "stop --help" and "help stop" must match.
  EXPECT_EQ(stop_help.out.rfind("Usage: tarvexctl stop NAME | --all\ndestroy a guest.\n", 0), 0u) << stop_help.out;
  EXPECT_EQ(ctl({"help", "stop"}).out, stop_help.out);

  // Status 3: no daemon at all.
  daemon_.send_signal(SIGTERM);
  ASSERT_TRUE(daemon_.wait_exit().has_value());
  const RunResult unreachable = ctl({"start", "guest0"});
  // With the daemon gone, start exits 3 and names the socket path; the text after it is not
  // checked.
  EXPECT_EQ(unreachable.exit_status, 3);
  EXPECT_EQ(unreachable.err.rfind("tarvexctl: the daemon is not reachable at /tmp/tarvex_socket: ", 0), 0u)
      << unreachable.err;
}

TEST_F(CtlLifecycle, AHungDaemonCannotHangTheCommand) {
  daemon_.send_signal(SIGTERM);
  ASSERT_TRUE(daemon_.wait_exit().has_value());
  // A socket that accepts connections into its queue and never answers.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket is bound where tarvexctl's /tmp/tarvex_socket lands in the sandbox; the daemon's
  // old socket file is removed first so bind can succeed.
  const std::string path = sandbox_.path("tmp/tarvex_socket");
  std::filesystem::remove(path);
  // Copying at most one byte less than sun_path keeps the zero byte from addr{}, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 4 the kernel completes tarvexctl's connect though nothing accepts, so the
  // command waits on the reply, not on connecting.
  ASSERT_EQ(::listen(listener, 4), 0);

  const auto began = std::chrono::steady_clock::now();
  const RunResult r = ctl({"--timeout", "1", "stop", "guest0"});
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(listener);
  EXPECT_EQ(r.exit_status, 3);
  // The timeout is reported by the step's name, destroy, with status 3, and the outcome is called
  // unknown.
  EXPECT_EQ(r.err,
            "tarvexctl: destroy: the daemon did not answer within 1 s (--timeout); the step's outcome is unknown: "
            "check with tarvexctl list\n");
  // The bound, scaled for slow hosts, is far below ctl's 60-second limit, so a hang fails here
  // instead of in the runner.
  EXPECT_LT(took, std::chrono::seconds(scaled_seconds(20)));
}

}  // namespace
}  // namespace tarvex::test
