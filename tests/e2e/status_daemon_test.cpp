// "display", "stats" and "runningstate" against the real daemon on the
// simulated driver: the sysfs tree the driver model publishes, and the
// GetInfo answers for running, created and unknown domains.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/status_fixture.h"
#include "tests/support/daemon_runner.h"
#include "tests/support/raw_client.h"

namespace tarvex::test {
namespace {

// The order of the rows in the stats report and of the statistics keys in the JSON.
const char* const kReportOrder[] = {
    "vmexits_total",      "vmexits_virt_irq", "vmexits_virt_sgi",
    "vmexits_hypercall",  "vmexits_mmio",     "vmexits_maintenance",
    "vmexits_management", "vmexits_psci",     "vmexits_smccc",
};

class StatusDaemon : public StatusTest {
 protected:
  void SetUp() override {
    write_bytes(sandbox_.path("lib/firmware/tarvex.bin"), firmware_image());
    std::string why;
    ASSERT_TRUE(server_.start(&why)) << why;
  }

  int32_t send(uint32_t type, const Bytes& body = {}, int32_t id = 0,
               const std::string& name = "") {
    // The header holds the type, id, name, an argument of 0 and the body's size.
    const auto header = message_header(type, id, name, 0, body.size());
    const std::optional<int32_t> result = exchange(server_.socket_path(), header, body);
    EXPECT_TRUE(result.has_value());
    // A failed exchange is already a test failure; -1000 also makes any ASSERT_EQ(…, 0) on the
    // result fail.
    return result.value_or(-1000);
  }

  // The hypervisor with the root domain, guest "vm1" (CPU 1) started and
  // guest "vm2" (CPU 2) only created.
  void root_and_two_guests() {
    ASSERT_EQ(send(kEnable, system_config()), 0);
    DomainOptions vm1;
    vm1.name = "vm1";
    // Mask 0x02 is CPU 1; vm2's 0x04 below is CPU 2.
    vm1.cpu_set = {0x02};
    ASSERT_EQ(send(kCreate, domain_config(vm1)), 0);
    DomainOptions vm2;
    vm2.name = "vm2";
    vm2.cpu_set = {0x04};
    // vm2 gets a region of its own, backed at 0x81000000.
    vm2.regions = {SampleRegion{0x81000000, 0x40000000, 0x1000000, kUsableRegionFlags}};
    ASSERT_EQ(send(kCreate, domain_config(vm2)), 0);
    // Id -1 with a name: vm1 is started by name.
    ASSERT_EQ(send(kStart, {}, -1, "vm1"), 0);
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
    // Header: the title column padded to 37 and "SUM" to 10.
    std::string report = "Statistics for " + name + " domain\n" + pad("COUNTER (ALL CPUs)", 37) +
                         pad("SUM", 10) + "\n";
    for (const char* counter : kReportOrder) {
      const std::string value = sysfs(id, std::string("statistics/") + counter);
      // Each value is right-aligned in 10 columns: "1234" gets 6 spaces, and a value of 10 or more
      // characters gets none.
      report += pad(counter, 30) + std::string(value.size() < 10 ? 10 - value.size() : 0, ' ') +
                value + "\n";
    }
    return report;
  }

  DaemonRunner server_{sandbox_};
};

TEST_F(StatusDaemon, DisplayBeforeEnablePrintsNothingAfterParseArgs) {
  const RunResult r = cli({"display"});
  EXPECT_EQ(r.exit_status, 0);
  // Before enable the daemon has no domains, so nothing follows the parse_args line.
  EXPECT_EQ(after_parse_args(r), "");
  EXPECT_EQ(r.err, "");
}

TEST_F(StatusDaemon, DisplayListsTheRootAndBothGuests) {
  root_and_two_guests();
  const RunResult r = cli({"display"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // Rows are sorted, so the order the table lists domains in does not matter.
  const std::vector<std::string> rows = sorted_table_rows(r);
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
  // expected_stats reads sysfs afresh, so the two reports agree only while the counters stand
  // still between reads.
  EXPECT_EQ(after_parse_args(by_name), expected_stats(1, "vm1"));

  const RunResult root = cli({"stats", "--name", "root"});
  ASSERT_EQ(root.exit_status, 0) << root.err;
  EXPECT_EQ(after_parse_args(root), expected_stats(0, "root"));
}

// The flattened JSON object of one domain, the counters as the driver
// model published them.
std::string expected_domain_json(const std::string& path, uint32_t id, const std::string& name,
                                 const std::string& state, const std::string& cpus,
                                 const std::string& cpu_numbers,
                                 const std::function<std::string(const std::string&)>& counter) {
  // Fields in the order the JSON gives them: id, name, state, the assigned list and array, the
  // empty failed list and array, then the counters in kReportOrder.
  std::string lines = path + ".id=" + std::to_string(id) + "\n" + path + ".name=\"" + name +
                      "\"\n" + path + ".state=\"" + state + "\"\n" + path +
                      ".cpus_assigned_list=\"" + cpus + "\"\n" + path + ".cpus_assigned=[" +
                      cpu_numbers + "]\n" + path + ".cpus_failed_list=\"\"\n" + path +
                      ".cpus_failed=[]\n";
  for (const char* c : kReportOrder) lines += path + ".statistics." + c + "=" + counter(c) + "\n";
  return lines;
}

TEST_F(StatusDaemon, JsonDocumentsHoldWhatSysfsShows) {
  root_and_two_guests();
  auto counters_of = [&](uint32_t id) {
    // The closure reads sysfs each time it is called, so the counters are taken after the command
    // has run.
    return [this, id](const std::string& c) { return sysfs(id, "statistics/" + c); };
  };

  const RunResult display = cli({"display", "--format", "json"});
  ASSERT_EQ(display.exit_status, 0) << display.err;
  EXPECT_EQ(display.err, "");
  EXPECT_EQ(flatten_json(display.out),
            expected_domain_json(".domains[0]", 0, "root", "running", "0,3-7", "0,3,4,5,6,7",
                                 counters_of(0)) +
                expected_domain_json(".domains[1]", 1, "vm1", "running", "1", "1", counters_of(1)) +
                expected_domain_json(".domains[2]", 2, "vm2", "created", "2", "2", counters_of(2)));

  // The same request with --format before and after the selector, so the order of the options does
  // not matter.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"stats", "--id", "1", "--format", "json"},
        std::vector<std::string>{"stats", "--format", "json", "--name", "vm1"}}) {
    const RunResult stats = cli(words);
    ASSERT_EQ(stats.exit_status, 0) << stats.err;
    EXPECT_EQ(flatten_json(stats.out),
              expected_domain_json("", 1, "vm1", "running", "1", "1", counters_of(1)));
  }
}

TEST_F(StatusDaemon, RunningStateReportsTheDriversAnswer) {
  root_and_two_guests();
  struct Case {
    std::vector<std::string> words;
    std::string out;  // after the parse_args line
  };
  const Case cases[] = {
      {{"runningstate", "--id", "0"}, ack_line(0) + "domain running\n"},
      {{"runningstate", "--name", "vm1"}, ack_line(0) + "domain running\n"},
      {{"runningstate", "--id", "1"}, ack_line(0) + "domain running\n"},
      // Created but not started: the driver's state 2 is not "running".
      {{"runningstate", "--name", "vm2"}, ack_line(2)},
      {{"runningstate", "--id", "9"}, ack_line(-2) + "operation failed err: -2\n"},
      {{"runningstate", "--name", "nobody"}, ack_line(-2) + "operation failed err: -2\n"},
  };
  for (const Case& c : cases) {
    // words[2] is the id or name, naming the failing case.
    SCOPED_TRACE(c.words[2]);
    const RunResult r = cli(c.words);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(after_parse_args(r), c.out);
    EXPECT_EQ(r.err, "");
  }
}

// A name may end in a space: every command that takes --name finds the
// domain by exactly the name it was created with, never the one without
// the space (created here as another domain, so a trimmed lookup fails).
TEST_F(StatusDaemon, EveryNameOptionFindsANameWithATrailingSpace) {
  ASSERT_EQ(send(kEnable, system_config()), 0);
  DomainOptions spaced;
  spaced.name = "vm ";
  spaced.cpu_set = {0x02};
  ASSERT_EQ(send(kCreate, domain_config(spaced)), 0);  // id 1
  DomainOptions plain;
  plain.name = "vm";
  plain.cpu_set = {0x04};
  plain.regions = {SampleRegion{0x81000000, 0x40000000, 0x1000000, kUsableRegionFlags}};
  ASSERT_EQ(send(kCreate, domain_config(plain)), 0);  // id 2
  ASSERT_EQ(send(kStart, {}, -1, "vm "), 0);
  // The trailing space survives into what sysfs publishes.
  ASSERT_EQ(sysfs(1, "name"), "vm ");

  const RunResult stats = cli({"stats", "--name", "vm "});
  ASSERT_EQ(stats.exit_status, 0) << stats.err;
  EXPECT_EQ(after_parse_args(stats), expected_stats(1, "vm "));
  // The name without the space finds domain 2, not domain 1.
  const RunResult other = cli({"stats", "--name", "vm"});
  ASSERT_EQ(other.exit_status, 0) << other.err;
  EXPECT_EQ(after_parse_args(other), expected_stats(2, "vm"));

  const RunResult json = cli({"stats", "--format", "json", "--name", "vm "});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  const std::string flat = flatten_json(json.out);
  // rfind(…, 0) == 0 means the flattened object starts with these lines.
  EXPECT_EQ(flat.rfind(".id=1\n.name=\"vm \"\n.state=\"running\"\n", 0), 0u) << flat;
  const RunResult table = cli({"display", "--format", "json"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  const std::string tables = flatten_json(table.out);
  EXPECT_NE(tables.find(".domains[1].name=\"vm \"\n"), std::string::npos) << tables;
  EXPECT_NE(tables.find(".domains[2].name=\"vm\"\n"), std::string::npos) << tables;

  const RunResult running = cli({"runningstate", "--name", "vm "});
  EXPECT_EQ(running.exit_status, 0);
  EXPECT_EQ(after_parse_args(running), ack_line(0) + "domain running\n");

  const RunResult stop = cli({"stop", "--name", "vm "});
  // stop sends a load and then a destroy, each acknowledged with 0.
  EXPECT_EQ(after_parse_args(stop).rfind("new driver load ioctl\n\n" + ack_line(0) +
                                             "new driver destroy ioctl\n\n" + ack_line(0),
                                         0),
            0u)
      << after_parse_args(stop);
  EXPECT_FALSE(std::filesystem::exists(sandbox_.path("sys/devices/tarvex/domains/1")));
  // Destroying "vm " leaves the domain named "vm" in place.
  EXPECT_EQ(sysfs(2, "name"), "vm");
}

}  // namespace
}  // namespace tarvex::test
