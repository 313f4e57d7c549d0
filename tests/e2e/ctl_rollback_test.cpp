// All or nothing: a driver request refused at each step of a plain and a
// Linux start leaves the board as it was before the command. From a clean
// board that is a clean board again (tarvexctl disables what it enabled);
// beside a running guest it is that guest alone, still running, with the
// hypervisor left on. The error names the step, the answer in words and
// the board as it is afterwards.
#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

struct Step {
  std::string name;
  bool linux_start;
  const char* request;  // as devsim names it; "mmap" is the mapping of the device
  int nth;              // which of the start's calls of that request fails
  const char* line;     // the step's failure in the error ("" when the start succeeds all the same)
};
void PrintTo(const Step& s, std::ostream* os) { *os << s.name; }

constexpr char kEinval[] = "the driver refused the request: EINVAL: Invalid argument (22); its log says why: "
                           "journalctl -u tarvex";
constexpr char kUnmapped[] = "the daemon could not map the hypervisor memory (-16); its log says why: "
                             "journalctl -u tarvex";

std::vector<Step> steps(bool linux_start) {
  const std::string prefix = linux_start ? "linux_" : "plain_";
  auto name = [&](const std::string& what) { return prefix + what; };
  std::vector<Step> out = {
      {name("mem_map"), linux_start, "tarvex_mem_map_ioctl", 1, "enable"},
      {name("mmap"), linux_start, "mmap", 1, "enable"},
      {name("enable"), linux_start, "tarvex_enable_ioctl", 1, "enable"},
      {name("pci_add"), linux_start, "tarvex_pci_add_ioctl", 1, ""},
      {name("create"), linux_start, "tarvex_domain_create_info_ioctl", 1, "create"},
      {name("read_cpu_info"), linux_start, "tarvex_domain_read_cpu_info_ioctl", 1, "create"},
  };
  const std::vector<const char*> loads =
      linux_start ? std::vector<const char*>{"load loader", "load kernel", "load device tree", "load initrd",
                                             "load parameters"}
                  : std::vector<const char*>{"load image"};
  for (std::size_t n = 0; n < loads.size(); ++n)
    out.push_back({name("load" + std::to_string(n + 1)), linux_start, "tarvex_domain_load_info_ioctl",
                   static_cast<int>(n + 1), loads[n]});
  out.push_back({name("start"), linux_start, "tarvex_domain_start_info_ioctl", 1, "start"});
  return out;
}

std::vector<Step> all_steps() {
  std::vector<Step> all = steps(false);
  for (const Step& s : steps(true)) all.push_back(s);
  return all;
}

class CtlRollback : public CtlTest, public testing::WithParamInterface<Step> {
 protected:
  std::string name() const { return GetParam().linux_start ? "linux0" : "guest0"; }

  RunResult start() {
    return ctl({"start", text_file(name() + ".json", GetParam().linux_start ? linux_definition()
                                                                             : plain_definition("guest0", gconf_))});
  }

  void inject() {
    const Step& s = GetParam();
    sandbox_.set_faults(std::string(s.request) + "=EINVAL@" + std::to_string(calls(s.request) + s.nth));
  }

  // The error for a failure at the step, with the hypervisor as it was.
  std::string error(const char* hypervisor) const {
    const Step& s = GetParam();
    const bool unmapped = std::string(s.request) == "tarvex_mem_map_ioctl" || std::string(s.request) == "mmap";
    return "tarvexctl: start " + name() + ": " + s.line + " failed: " + (unmapped ? kUnmapped : kEinval) +
           "\ntarvexctl: the board is as before: hypervisor " + hypervisor + ", no domain " + name() + "\n";
  }
};

TEST_P(CtlRollback, AFailedStartFromACleanBoardLeavesItClean) {
  // The reference: a clean start, stop and disable.
  ASSERT_EQ(start().exit_status, 0);
  ASSERT_EQ(ctl({"stop", name()}).exit_status, 0);
  ASSERT_EQ(ctl({"disable"}).exit_status, 0);
  const std::string clean = sandbox_.model_state();

  inject();
  const RunResult r = start();
  sandbox_.set_faults("");
  const Step& s = GetParam();
  if (*s.line == '\0') {  // reported by the daemon and got past
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return;
  }
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, error("disabled"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(sandbox_.model_state(), clean);
  EXPECT_TRUE(daemon_.running());
}

// With the hypervisor already on, Enable asks the driver nothing: the
// steps from Create on.
using CtlRollbackBeside = CtlRollback;

TEST_P(CtlRollbackBeside, AFailedStartBesideARunningGuestLeavesThatGuestAlone) {
  const std::string other = guest_config("other", {0x40}, "other.cfg");
  ASSERT_EQ(ctl({"start", text_file("other.json", plain_definition("other", other))}).exit_status, 0);
  const std::string before = sandbox_.model_state();

  inject();
  const RunResult r = start();
  sandbox_.set_faults("");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, error("enabled"));
  EXPECT_EQ(sandbox_.model_state(), before);
  EXPECT_EQ(sysfs(1, "state"), "running");
}

std::string step_name(const testing::TestParamInfo<Step>& p) { return p.param.name; }

std::vector<Step> steps_after_enable() {
  std::vector<Step> out;
  for (const Step& s : all_steps())
    if (std::string(s.line) != "enable" && *s.line != '\0') out.push_back(s);
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CtlRollback, testing::ValuesIn(all_steps()), step_name);
INSTANTIATE_TEST_SUITE_P(EveryStepAfterEnable, CtlRollbackBeside, testing::ValuesIn(steps_after_enable()),
                         step_name);

}  // namespace
}  // namespace tarvex::test
