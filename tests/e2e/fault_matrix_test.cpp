// The fault matrix: every driver request that a plain start, a Linux start,
// a stop and a disable issue, refused in turn with EINVAL, ENOMEM and EBUSY,
// with the real tool and daemon on devsim. Whatever the step, the command
// ends with its clear failure line (only the PCI-add refusal, which the
// daemon reports and gets past, lets it succeed), the daemon keeps serving,
// the way back the table names (stop, disable, or nothing) leaves the driver
// as a clean stop does, and a fresh start ends where a clean start does.
//
// Each case runs in a sandbox of its own. The reference, what a clean start
// and a clean stop of the case's kind of start leave, is taken once per
// kind in a sandbox of its own: once per process, and once per ctest run
// when ctest names a directory to share it in (TARVEX_FAULT_REFERENCE_DIR,
// emptied by the run's fixture). A fault is aimed at the n-th call of its
// request counted from the first call the case's command makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>

#include "tests/e2e/cli_fixture.h"
#include "tests/support/daemon_runner.h"
#include "tests/support/dt_tools.h"
#include "tests/support/linux_start_files.h"

namespace tarvex::test {
namespace {

enum class Command { PlainStart, LinuxStart, Stop, Disable };
// What brings the system back after the failed command.
enum class WayBack { Nothing, Stop, Disable };

// One driver step of one command.
struct Step {
  std::string name;
  Command command;
  const char* request;  // as devsim names it; "mmap" is the mapping of the device
  int nth;              // which of the command's calls of that request fails
  // The command's last line, where a final "R" stands for the errno's
  // number; empty when the command succeeds all the same.
  std::string last_line;
  WayBack way_back;
};

struct Error {
  const char* name;
  int number;
};
constexpr Error kErrors[] = {{"EINVAL", 22}, {"ENOMEM", 12}, {"EBUSY", 16}};

struct Case {
  Step step;
  Error error;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.step.name << "_" << c.error.name; }

constexpr char kMemMap[] = "tarvex_mem_map_ioctl";
constexpr char kEnable[] = "tarvex_enable_ioctl";
constexpr char kPciAdd[] = "tarvex_pci_add_ioctl";
constexpr char kCreate[] = "tarvex_domain_create_info_ioctl";
constexpr char kReadCpu[] = "tarvex_domain_read_cpu_info_ioctl";
constexpr char kLoad[] = "tarvex_domain_load_info_ioctl";
constexpr char kStart[] = "tarvex_domain_start_info_ioctl";
constexpr char kDestroy[] = "tarvex_domain_destroy_info_ioctl";
constexpr char kPciRemove[] = "tarvex_pci_remove_ioctl";
constexpr char kDisable[] = "tarvex_disable_ioctl";
constexpr char kMemUnmap[] = "tarvex_mem_unmap_ioctl";

// A refused mapping answers -16, which the tool takes for an enabled
// hypervisor and goes on: the driver refuses the Create.
constexpr char kMappingLost[] = "tarvex_domain_create_ioctl fail 22";
constexpr char kCreateFailed[] = "tarvex_domain_create_ioctl fail R";
constexpr char kLoadFailed[] = "tarvex_domain_load_ioctl fail R";
constexpr char kDisableFailed[] = "tarvex_disable_ioctl fail R";

// The steps a start issues, in order, for either kind of start.
std::vector<Step> start_steps(Command command, const std::string& prefix, int loads) {
  auto name = [&](const std::string& what) { return prefix + what; };
  std::vector<Step> steps = {
      {name("mem_map"), command, kMemMap, 1, kMappingLost, WayBack::Nothing},
      {name("mmap"), command, "mmap", 1, kMappingLost, WayBack::Nothing},
      {name("enable"), command, kEnable, 1, "tarvex_enable_ioctl fail: R", WayBack::Nothing},
      {name("pci_add"), command, kPciAdd, 1, "", WayBack::Stop},
      {name("create"), command, kCreate, 1, kCreateFailed, WayBack::Disable},
      {name("read_cpu_info"), command, kReadCpu, 1, kCreateFailed, WayBack::Disable},
  };
  for (int n = 1; n <= loads; ++n)
    steps.push_back({name("load" + std::to_string(n)), command, kLoad, n, kLoadFailed, WayBack::Stop});
  steps.push_back({name("start"), command, kStart, 1, "tarvex_domain_start_ioctl fail R", WayBack::Stop});
  return steps;
}

std::vector<Case> all_cases() {
  std::vector<Step> steps = start_steps(Command::PlainStart, "start_", 1);
  // Loader, kernel, device tree, ramdisk, parameters.
  for (const Step& s : start_steps(Command::LinuxStart, "linux_", 5)) steps.push_back(s);
  const Step others[] = {
      {"stop_load", Command::Stop, kLoad, 1, kLoadFailed, WayBack::Stop},
      {"stop_destroy", Command::Stop, kDestroy, 1, "tarvex_domain_destroy_ioctl fail R", WayBack::Stop},
      {"stop_pci_remove", Command::Stop, kPciRemove, 1, kDisableFailed, WayBack::Disable},
      {"stop_disable", Command::Stop, kDisable, 1, kDisableFailed, WayBack::Disable},
      {"stop_mem_unmap", Command::Stop, kMemUnmap, 1, kDisableFailed, WayBack::Disable},
      {"disable_pci_remove", Command::Disable, kPciRemove, 1, kDisableFailed, WayBack::Disable},
      {"disable_disable", Command::Disable, kDisable, 1, kDisableFailed, WayBack::Disable},
      {"disable_mem_unmap", Command::Disable, kMemUnmap, 1, kDisableFailed, WayBack::Disable},
  };
  steps.insert(steps.end(), std::begin(others), std::end(others));
  std::vector<Case> cases;
  for (const Step& s : steps)
    for (const Error& e : kErrors) cases.push_back({s, e});
  return cases;
}

constexpr uint64_t kLoaderAddr = 0x30000000;
constexpr char kGuestName[] = "guest0";

// A sandbox with the daemon running and the files both kinds of start use.
class World {
 public:
  World() {
    file("lib/firmware/tarvex.bin", firmware_image());
    pconf_ = file("p.cfg", system_config());
    gconf_ = file("g.cfg", domain_config());
    bin_ = file("image.bin", binary_image(3000));

    // The Linux boot set: any loader bytes do, the driver only places them.
    DomainOptions linux_domain;
    linux_domain.name = kGuestName;
    linux_ = write_linux_start_files(sandbox_, linux_domain, kLoaderAddr);
  }

  // False, with the reason, when the daemon does not come up.
  bool start_daemon(std::string* why) { return daemon_.start(why); }

  RunResult command(Command c) {
    switch (c) {
      case Command::PlainStart:
        return cli({"start", "--pconf", pconf_, "--gconf", gconf_, "--bin", bin_, "--vaddr", "0x40000000"});
      case Command::LinuxStart:
        return cli({"start", "--type", "linux", "--pconf", pconf_, "--gconf", linux_.gconf, "--kernel",
                    linux_.kernel, "--dtb", linux_.dtb, "--initrd", linux_.initrd, "--cmd", "console=hvc0"},
                   {{"libexecdir", sandbox_.path("libexec")}});
      case Command::Stop:
        return cli({"stop", "--name", kGuestName});
      case Command::Disable:
        return cli({"disable"});
    }
    return {};
  }

  uint64_t calls(const std::string& request) const { return sandbox_.calls(request); }

  // Runs `c` and expects it to succeed.
  void succeeds(Command c, const char* what) {
    const RunResult r = command(c);
    ASSERT_EQ(r.exit_status, 0) << what << ":\n" << r.out << r.err << "daemon:\n" << daemon_.out();
  }

  const Sandbox& sandbox() const { return sandbox_; }
  const DaemonRunner& daemon() const { return daemon_; }

 private:
  RunResult cli(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_env = {}) {
    return run_cli(sandbox_, args, extra_env);
  }

  std::string file(const std::string& name, const Bytes& bytes) {
    std::string path = sandbox_.path(name);
    write_bytes(path, bytes);
    return path;
  }

  Sandbox sandbox_;
  DaemonRunner daemon_{sandbox_};
  std::string pconf_, gconf_, bin_;
  LinuxStartFiles linux_;
};

// What a clean start of one kind and a clean stop leave in the driver.
struct Reference {
  std::string started;
  std::string stopped;
};

Reference take_reference(Command kind) {
  World world;
  std::string why;
  EXPECT_TRUE(world.start_daemon(&why)) << why;
  Reference reference;
  world.succeeds(kind, "clean start");
  reference.started = world.sandbox().model_state();
  world.succeeds(Command::Stop, "clean stop");
  reference.stopped = world.sandbox().model_state();
  return reference;
}

// The reference of `kind`, taken at most once per process, and read from
// the ctest run's shared directory when a case before took it there.
// Empty texts after a failure (reported), which no case can match.
const Reference& reference(Command kind) {
  static std::map<Command, Reference> taken;
  if (auto it = taken.find(kind); it != taken.end()) return it->second;
  const char* dir = std::getenv("TARVEX_FAULT_REFERENCE_DIR");
  const std::string base = dir && *dir ? std::string(dir) + "/" +
                                             (kind == Command::LinuxStart ? "linux" : "plain")
                                       : "";
  Reference r;
  if (!base.empty() && std::filesystem::exists(base + ".stopped")) {
    r = {read_text_file(base + ".started"), read_text_file(base + ".stopped")};
  } else {
    r = take_reference(kind);
    if (!base.empty() && !testing::Test::HasFailure()) {
      // Renamed into place whole, .stopped last: a case that sees it sees both.
      std::filesystem::create_directories(dir);
      const std::string own = "." + std::to_string(::getpid());
      write_file(base + ".started" + own, r.started);
      write_file(base + ".stopped" + own, r.stopped);
      std::filesystem::rename(base + ".started" + own, base + ".started");
      std::filesystem::rename(base + ".stopped" + own, base + ".stopped");
    }
  }
  return taken.emplace(kind, std::move(r)).first->second;
}

class FaultMatrix : public testing::TestWithParam<Case> {
 protected:
  // The reference comes first: on the board a world of its own would reload
  // the one driver under this case's daemon.
  void SetUp() override {
    reference(start_kind());
    ASSERT_FALSE(HasFailure()) << "the clean reference run failed";
    world_.emplace();
    std::string why;
    ASSERT_TRUE(world_->start_daemon(&why)) << why;
  }

  // The kind of start a case's clean runs use.
  Command start_kind() const {
    return GetParam().step.command == Command::LinuxStart ? Command::LinuxStart : Command::PlainStart;
  }

  static std::string last_line(std::string out) {
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind('\n') + 1);  // npos + 1 is 0
  }

  std::optional<World> world_;
};

TEST_P(FaultMatrix, FailsClearlyAndTheWayBackLeadsToACleanStart) {
  const Step& step = GetParam().step;
  const Error& error = GetParam().error;

  // The reference: what a clean start and a clean stop leave.
  const Reference& clean = reference(start_kind());
  const std::string& started = clean.started;
  const std::string& stopped = clean.stopped;
  const Sandbox& sandbox = world_->sandbox();
  const DaemonRunner& daemon = world_->daemon();

  if (step.command == Command::Stop) {
    ASSERT_NO_FATAL_FAILURE(world_->succeeds(start_kind(), "start to stop"));
  } else if (step.command == Command::Disable) {
    // A start that failed at Create: the hypervisor is on without a guest.
    sandbox.set_faults(std::string(kCreate) + "=EINVAL@" + std::to_string(world_->calls(kCreate) + 1));
    ASSERT_EQ(world_->command(start_kind()).exit_status, 1);
  }

  sandbox.set_faults(std::string(step.request) + "=" + error.name + "@" +
                     std::to_string(world_->calls(step.request) + step.nth));
  const RunResult failed = world_->command(step.command);
  sandbox.set_faults("");
  std::string expected_line = step.last_line;
  if (!expected_line.empty() && expected_line.back() == 'R') {
    expected_line.pop_back();
    expected_line += std::to_string(error.number);
  }
  if (expected_line.empty()) {
    EXPECT_EQ(failed.exit_status, 0) << failed.out;
  } else {
    EXPECT_EQ(failed.exit_status, 1) << failed.out;
    EXPECT_EQ(last_line(failed.out), expected_line) << failed.out;
  }
  EXPECT_EQ(failed.err, "");
  ASSERT_TRUE(daemon.running()) << daemon.out() << daemon.err();
  // While the hypervisor runs, the root keeps its PCI devices (unless the
  // very request that hands them over was refused).
  const std::string after = sandbox.model_state();
  if (after.find("enabled 1\n") != std::string::npos && step.request != std::string(kPciAdd)) {
    EXPECT_NE(after.find("root_pci 1\n"), std::string::npos) << after;
  }

  if (step.way_back == WayBack::Stop) {
    ASSERT_NO_FATAL_FAILURE(world_->succeeds(Command::Stop, "stop"));
  } else if (step.way_back == WayBack::Disable) {
    ASSERT_NO_FATAL_FAILURE(world_->succeeds(Command::Disable, "disable"));
  }
  EXPECT_EQ(sandbox.model_state(), stopped);

  ASSERT_NO_FATAL_FAILURE(world_->succeeds(start_kind(), "fresh start"));
  EXPECT_EQ(sandbox.model_state(), started);
  EXPECT_TRUE(daemon.running());
  EXPECT_EQ(daemon.err(), "");
}

INSTANTIATE_TEST_SUITE_P(EveryStep, FaultMatrix, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<Case>& param) {
                           return param.param.step.name + "_" + param.param.error.name;
                         });

}  // namespace
}  // namespace tarvex::test
