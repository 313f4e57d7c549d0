// "display", "stats" and "runningstate" against the real daemon on the
// simulated driver: the sysfs tree the driver model publishes, and the
// GetInfo answers for running, created and unknown domains.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon_runner.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

constexpr uint32_t kEnable = 0;
constexpr uint32_t kCreate = 2;
constexpr uint32_t kStart = 4;

constexpr char kHeader[] =
    "ID      Name                    State             Assigned CPUs           Failed CPUs     "
    "        \n";

const char* const kReportOrder[] = {
    "vmexits_total",      "vmexits_virt_irq", "vmexits_virt_sgi",
    "vmexits_hypercall",  "vmexits_mmio",     "vmexits_maintenance",
    "vmexits_management", "vmexits_psci",     "vmexits_smccc",
};

std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

class StatusDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bytes(sandbox_.path("lib/firmware/tarvex.bin"), firmware_image());
    std::string why;
    ASSERT_TRUE(daemon_.start(&why)) << why;
  }

  int32_t send(uint32_t type, const Bytes& body = {}, int32_t id = 0,
               const std::string& name = "") {
    const auto header = message_header(type, id, name, 0, body.size());
    const std::optional<int32_t> result = exchange(daemon_.socket_path(), header, body);
    EXPECT_TRUE(result.has_value());
    return result.value_or(-1000);
  }

  // The hypervisor with the root domain, guest "vm1" (CPU 1) started and
  // guest "vm2" (CPU 2) only created.
  void root_and_two_guests() {
    ASSERT_EQ(send(kEnable, system_config()), 0);
    DomainOptions vm1;
    vm1.name = "vm1";
    vm1.cpu_set = {0x02};
    ASSERT_EQ(send(kCreate, domain_config(vm1)), 0);
    DomainOptions vm2;
    vm2.name = "vm2";
    vm2.cpu_set = {0x04};
    vm2.regions = {SampleRegion{0x81000000, 0x40000000, 0x1000000, kUsableRegionFlags}};
    ASSERT_EQ(send(kCreate, domain_config(vm2)), 0);
    ASSERT_EQ(send(kStart, {}, -1, "vm1"), 0);
  }

  RunResult cli(std::vector<std::string> words) {
    words.insert(words.begin(), build_path("cli/tarvex_cli"));
    RunOptions options;
    options.env = sandbox_.env();
    return run(words, options);
  }

  static std::string after_parse_args(const RunResult& r) {
    EXPECT_EQ(r.out.rfind("parse_args {", 0), 0u) << r.out;
    const std::size_t eol = r.out.find('\n');
    return eol == std::string::npos ? "" : r.out.substr(eol + 1);
  }

  // What the driver model published for one domain attribute.
  std::string sysfs(uint32_t id, const std::string& attribute) const {
    std::string text = read_text_file(
        sandbox_.path("sys/devices/tarvex/domains/" + std::to_string(id) + "/" + attribute));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The stats report built from the published counters.
  std::string expected_stats(uint32_t id, const std::string& name) const {
    std::string report = "Statistics for " + name + " domain\n" + pad("COUNTER (ALL CPUs)", 37) +
                         pad("SUM", 10) + "\n";
    for (const char* counter : kReportOrder) {
      const std::string value = sysfs(id, std::string("statistics/") + counter);
      report += pad(counter, 30) + std::string(value.size() < 10 ? 10 - value.size() : 0, ' ') +
                value + "\n";
    }
    return report;
  }

  Sandbox sandbox_;
  DaemonRunner daemon_{sandbox_};
};

TEST_F(StatusDaemon, DisplayBeforeEnablePrintsNothingAfterParseArgs) {
  const RunResult r = cli({"display"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(after_parse_args(r), "");
  EXPECT_EQ(r.err, "");
}

TEST_F(StatusDaemon, DisplayListsTheRootAndBothGuests) {
  root_and_two_guests();
  const RunResult r = cli({"display"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string body = after_parse_args(r);
  ASSERT_EQ(body.rfind(kHeader, 0), 0u) << body;
  std::vector<std::string> rows;
  for (std::size_t at = sizeof kHeader - 1; at < body.size();) {
    const std::size_t eol = body.find('\n', at);
    rows.push_back(body.substr(at, eol + 1 - at));
    at = eol + 1;
  }
  std::sort(rows.begin(), rows.end());  // directory order is the file system's
  EXPECT_EQ(rows, (std::vector<std::string>{
                      pad("0", 8) + pad("root", 24) + pad("running", 18) + pad("0,3-7", 24) +
                          pad("", 24) + "\n",
                      pad("1", 8) + pad("vm1", 24) + pad("running", 18) + pad("1", 24) +
                          pad("", 24) + "\n",
                      pad("2", 8) + pad("vm2", 24) + pad("created", 18) + pad("2", 24) +
                          pad("", 24) + "\n",
                  }));
}

TEST_F(StatusDaemon, StatsByIdAndByNameShowThePublishedCounters) {
  root_and_two_guests();
  const RunResult by_id = cli({"stats", "--id", "1"});
  ASSERT_EQ(by_id.exit_status, 0) << by_id.err;
  EXPECT_EQ(after_parse_args(by_id), expected_stats(1, "vm1"));
  EXPECT_NE(sysfs(1, "statistics/vmexits_total"), "0") << "a running domain's counters advance";

  // Reading sysfs sends the driver nothing, so the numbers stand still.
  const RunResult by_name = cli({"stats", "--name", "vm1"});
  ASSERT_EQ(by_name.exit_status, 0) << by_name.err;
  EXPECT_EQ(after_parse_args(by_name), expected_stats(1, "vm1"));

  const RunResult root = cli({"stats", "--name", "root"});
  ASSERT_EQ(root.exit_status, 0) << root.err;
  EXPECT_EQ(after_parse_args(root), expected_stats(0, "root"));
}

TEST_F(StatusDaemon, RunningStateReportsTheDriversAnswer) {
  root_and_two_guests();
  struct Case {
    std::vector<std::string> words;
    std::string out;  // after the parse_args line
  };
  const Case cases[] = {
      {{"runningstate", "--id", "0"}, "client: receive msg ack, err: 0 \ndomain running\n"},
      {{"runningstate", "--name", "vm1"}, "client: receive msg ack, err: 0 \ndomain running\n"},
      {{"runningstate", "--id", "1"}, "client: receive msg ack, err: 0 \ndomain running\n"},
      // Created but not started: the driver's state 2 is not "running".
      {{"runningstate", "--name", "vm2"}, "client: receive msg ack, err: 2 \n"},
      {{"runningstate", "--id", "9"},
       "client: receive msg ack, err: -2 \noperation failed err: -2\n"},
      {{"runningstate", "--name", "nobody"},
       "client: receive msg ack, err: -2 \noperation failed err: -2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[2]);
    const RunResult r = cli(c.words);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(after_parse_args(r), c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace tarvex::test
