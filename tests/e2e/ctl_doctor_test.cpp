// tarvexctl doctor on devsim: a healthy sandbox passes every check, each
// fault made in a fresh sandbox fails its own line with its fix, and no
// run sends a driver request or writes a file.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

#include "tests/e2e/ctl_fixture.h"
#include "tests/e2e/impostor.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

// Every file of the sandbox with its size and modification time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files_of(const std::string& root) {
  // Each regular file under the root maps to its size and last write time, so two snapshots
  // compare equal only if no regular file was added, removed, resized or rewritten.
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[entry.path().string()] = {entry.file_size(), entry.last_write_time()};
  }
  return files;
}

// Every test starts with guest0 defined with autostart on, so the "guest" and "cpus" lines have a
// guest to report.
class CtlDoctor : public CtlTest {
 protected:
  void SetUp() override {
    CtlTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that call, so this stops the define
    // from running against a half-built sandbox.
    if (HasFatalFailure()) return;
    ASSERT_EQ(ctl({"define", text_file("guest0.json", plain_definition("guest0", gconf_, "0x40000000",
                                                                       ", \"autostart\": true"))})
                  .exit_status,
              0);
  }

  // The lines of a healthy sandbox, `replaced` by name ("daemon", ...).
  std::string lines(const std::map<std::string, std::string>& replaced = {}) const {
    // A vector, not a map, so the lines keep doctor's printing order, which a map's key order
    // would scramble.
    const std::vector<std::pair<std::string, std::string>> healthy = {
        {"driver", "ok    driver: /dev/tarvex is a character device, root:root 0600\n"},
        {"sysfs", "ok    sysfs: /sys/devices/tarvex/domains/ lists 0 guests; the hypervisor is disabled\n"},
        {"firmware", "ok    firmware: /lib/firmware/tarvex.bin is a hypervisor firmware image, " +
                         std::to_string(firmware_image().size()) + " bytes\n"},
        {"daemon", "ok    daemon: /tmp/tarvex_socket is served by root and answers\n"},
        {"state", "ok    state: /run/tarvex is a directory, root 0700\n"},
        {"guest", "ok    guest guest0: /etc/tarvex/guests/guest0.json passes every check of start\n"},
        {"pcie_demo", "ok    pcie_demo: " + source_path("devsim/bin/pcie_demo") +
                          " (every start that enables the hypervisor runs it)\n"},
        {"cpus", "ok    cpus guest0: CPU 1 is free\n"},
    };
    std::string text;
    // A replacement of "" drops that line; names not in the healthy list are ignored.
    for (const auto& [name, line] : healthy) text += replaced.count(name) ? replaced.at(name) : line;
    return text;
  }

  // Runs doctor and proves it changed nothing: no driver request, no file.
  RunResult doctor(const std::vector<std::string>& options = {}) {
    // The snapshots taken here are compared after the run, so any driver request or file change
    // made by doctor fails the calling test.
    const std::size_t requests = sandbox_.journal().size();
    const auto before = files_of(sandbox_.root());
    std::vector<std::string> args{"doctor"};
    args.insert(args.end(), options.begin(), options.end());
    RunResult r = ctl(args);
    EXPECT_EQ(sandbox_.journal().size(), requests);
    EXPECT_EQ(files_of(sandbox_.root()), before);
    return r;
  }

  // `wait_exit` yields no value if the daemon never exits; the ASSERT then returns only from here,
  // so callers must check HasFatalFailure.
  void daemon_down() {
    daemon_.send_signal(SIGINT);
    ASSERT_TRUE(daemon_.wait_exit().has_value());
  }
};

TEST_F(CtlDoctor, AHealthySandboxPassesEveryCheck) {
  const RunResult r = doctor();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, lines());
  EXPECT_EQ(r.err, "");

  const RunResult json = doctor({"--json"});
  EXPECT_EQ(json.exit_status, 0) << json.err;
  const RunResult read = python(
      "import json,sys; d=json.load(sys.stdin); "
      "print(d['ok'], len(d['checks']), [c['name'] for c in d['checks'] if not c['ok'] or 'fix' in c])",
      json.out);
  // Eight checks, matching the eight healthy lines, with none failing and none carrying a fix.
  EXPECT_EQ(read.out, "True 8 []\n") << json.out;
}

// twin's CPU mask 0x02 selects CPU 1, the CPU guest0 runs on, so doctor reports ten checks: eight
// healthy ones plus twin's guest line and twin's clashing cpus line.
TEST_F(CtlDoctor, ARunningGuestKeepsItsCpusAndAClashingOneFails) {
  ASSERT_EQ(ctl({"start", "guest0"}).exit_status, 0);
  // Started by hand, on guest0's CPU.
  ASSERT_EQ(ctl({"define", text_file("twin.json", plain_definition("twin", guest_config("twin", {0x02}, "t.cfg")))})
                .exit_status,
            0);
  const RunResult r = doctor();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "ok    driver: /dev/tarvex is a character device, root:root 0600\n"
            "ok    sysfs: /sys/devices/tarvex/domains/ lists 1 guest; the hypervisor is enabled\n" +
                lines({{"driver", ""}, {"sysfs", ""}, {"pcie_demo", ""}, {"cpus", ""}})
 +
                "ok    guest twin: /etc/tarvex/guests/twin.json passes every check of start\n"
                "ok    pcie_demo: " +
                source_path("devsim/bin/pcie_demo") +
                " (every start that enables the hypervisor runs it)\n"
                "ok    cpus guest0: guest0 runs, on CPU 1\n"
                "FAIL  cpus twin: CPU 1 is held by the running guest \"guest0\"; fix: stop that guest first, or give "
                "twin other CPUs in its domain configuration\n");
  EXPECT_EQ(r.err, "tarvexctl: doctor: 1 of 10 checks failed\n");
}

// `lines` is called after `make`, so it can read state that `make` left behind, such as the
// impostor's pid.
struct Fault {
  const char* what;
  std::function<void(CtlDoctor&)> make;
  std::function<std::map<std::string, std::string>(CtlDoctor&)> lines;  // the lines it changes
};
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.what; }

// The using declarations make the inherited protected members public, so the kFaults lambdas,
// which get a CtlDoctor&, can cast and reach them. `impostor_` keeps the impostor process alive
// for the rest of the test.
class CtlDoctorFault : public CtlDoctor, public ::testing::WithParamInterface<Fault> {
 public:
  using CtlDoctor::daemon_;
  using CtlDoctor::daemon_down;
  using CtlDoctor::sandbox_;
  std::unique_ptr<Impostor> impostor_;
};

// A fatal ASSERT inside `make` returns only from the lambda, so this check keeps doctor from
// running on a half-made fault. Each fault replaces exactly one of the eight healthy lines, hence
// "1 of 8".
TEST_P(CtlDoctorFault, FailsItsLineWithTheFix) {
  GetParam().make(*this);
  if (HasFatalFailure()) return;
  const RunResult r = doctor();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, lines(GetParam().lines(*this)));
  EXPECT_EQ(r.err, "tarvexctl: doctor: 1 of 8 checks failed\n");
}

const Fault kFaults[] = {
    {"MissingFirmware",
     [](CtlDoctor& t) { fs::remove(static_cast<CtlDoctorFault&>(t).sandbox_.path("lib/firmware/tarvex.bin")); },
     [](CtlDoctor&) {
       return std::map<std::string, std::string>{
           {"firmware", "FAIL  firmware: /lib/firmware/tarvex.bin is missing; fix: install the hypervisor firmware "
                        "for this board as /lib/firmware/tarvex.bin\n"}};
     }},
    {"DaemonDown", [](CtlDoctor& t) { static_cast<CtlDoctorFault&>(t).daemon_down(); },
     [](CtlDoctor&) {
       return std::map<std::string, std::string>{
           {"daemon", "FAIL  daemon: the daemon does not serve /tmp/tarvex_socket: connect: Connection refused (os "
                      "error 111); fix: start it: systemctl start tarvex\n"}};
     }},
    {"SocketServedByNobody",
     [](CtlDoctor& t) {
       // With the daemon gone and its socket removed, opening the sandbox root (0711) and tmp
       // (01777) lets the impostor, running as nobody, bind the same path.
       auto& f = static_cast<CtlDoctorFault&>(t);
       f.daemon_down();
       const std::string path = f.daemon_.socket_path();
       fs::remove(path);
       fs::permissions(f.sandbox_.root(), fs::perms(0711));
       fs::permissions(f.sandbox_.path("tmp"), fs::perms(01777));
       f.impostor_ = std::make_unique<Impostor>(path);
       // Doctor must not run before the impostor listens, or it would see a refused connection
       // instead of a foreign owner.
       ASSERT_TRUE(wait_until([&] { return owner_of(path) == kNobody && socket_listening(path); }));
     },
     [](CtlDoctor& t) {
       // The expected line names the impostor's pid twice, in the owner detail and in the fix.
       const std::string pid = std::to_string(static_cast<CtlDoctorFault&>(t).impostor_->pid());
       return std::map<std::string, std::string>{
           {"daemon", "FAIL  daemon: the daemon does not serve /tmp/tarvex_socket: the socket /tmp/tarvex_socket is "
                      "served by user " + nobody_name() + " (uid 65534, pid " + pid +
                          "), not root; nothing was sent; fix: restart the daemon, which takes the path back: "
                          "systemctl restart tarvex; then find out why process " + pid + " listened there\n"}};
     }},
    {"StateDirOpenToOthers",
     [](CtlDoctor& t) { fs::permissions(static_cast<CtlDoctorFault&>(t).sandbox_.path("run/tarvex"), fs::perms(0755)); },
     [](CtlDoctor&) {
       return std::map<std::string, std::string>{
           {"state", "FAIL  state: /run/tarvex is a directory, root 0755, not 0700; fix: chmod 0700 /run/tarvex (the "
                     "registry in it is the daemon's alone)\n"}};
     }},
};

// Each instance takes its name from `what`, e.g.
// Faults/CtlDoctorFault.FailsItsLineWithTheFix/DaemonDown, so every `what` must be a valid test
// name.
INSTANTIATE_TEST_SUITE_P(Faults, CtlDoctorFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarvex::test
