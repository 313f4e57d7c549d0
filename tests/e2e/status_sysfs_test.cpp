// "display", "stats" and "runningstate" on sysfs trees written by hand into
// the sandbox: the texts and failures a driver rarely produces. No daemon
// runs here; the status commands that read sysfs never contact it.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/status_fixture.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

const char* const kCounters[] = {
    "vmexits_total",       "vmexits_virt_irq",   "vmexits_virt_sgi",
    "vmexits_hypercall",   "vmexits_mmio",       "vmexits_maintenance",
    "vmexits_management",  "vmexits_psci",       "vmexits_smccc",
};

class StatusSysfs : public StatusTest {
 protected:
  std::string domains_dir() const { return sandbox_.path("sys/devices/tarvex/domains"); }

  // Writes one attribute file of a domain directory, creating the directories.
  void put(const std::string& entry, const std::string& attribute, const std::string& text) {
    // Each domain is a directory named by its id under domains_dir(), holding one file per
    // attribute, so "statistics/x" lands in a subdirectory.
    const fs::path file = fs::path(domains_dir()) / entry / attribute;
    // Creating parents first lets a test write a lone attribute, such as a name in a bare entry,
    // without put_domain.
    fs::create_directories(file.parent_path());
    write_file(file.string(), text);
  }

  // A complete domain as the driver publishes it: every text attribute and
  // the nine counters (counter i holds base + i).
  void put_domain(const std::string& entry, const std::string& name, uint64_t base = 0) {
    // Each text ends in a newline as written here; tests overwrite single attributes afterwards to
    // try other endings.
    put(entry, "name", name + "\n");
    put(entry, "state", "running\n");
    put(entry, "cpus_assigned_list", "1-2\n");
    put(entry, "cpus_failed_list", "\n");
    // With base 100, vmexits_total holds 100 and vmexits_smccc, index 8, holds 108; tests use
    // these values to tell one domain's counters from another's.
    for (std::size_t i = 0; i < std::size(kCounters); ++i) {
      put(entry, std::string("statistics/") + kCounters[i], std::to_string(base + i) + "\n");
    }
  }

};

// With an empty domains directory, "display" prints no header row at all, only the parse_args
// line.
TEST_F(StatusSysfs, DisplayWithoutDomainsPrintsNothingNotEvenTheHeader) {
  const RunResult r = cli({"display"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(after_parse_args(r), "");
  EXPECT_EQ(r.err, "");
}

// Names longer than 24 columns are not cut: the next column starts right after them, so the
// 30-character name runs straight into "running/locked".
TEST_F(StatusSysfs, DisplayShowsTextsAsReadOverflowingTheirColumns) {
  const std::string long_name(30, 'L');
  put_domain("0", long_name);
  // Trailing newlines are dropped, both of them, and no newline at all is accepted too.
  put("0", "state", "running/locked\n\n");
  put("0", "cpus_failed_list", "3");  // no newline at all
  // Base 100 keeps domain 7's counters apart from domain 0's; leading spaces of the name are kept,
  // as the row shows.
  put_domain("7", "  spaced", 100);
  // Trailing space and tab are trimmed: "0-1,4" is padded to 24 columns like any other value.
  put("7", "cpus_assigned_list", "0-1,4 \t\n");

  const RunResult r = cli({"display"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> rows = sorted_table_rows(r);
  // The failed column is 24 wide: "3" plus 23 spaces, or 24 spaces when empty.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "0       " + long_name + "running/locked    1-2                     3" +
                          std::string(23, ' ') + "\n",
                      "7         spaced                running           0-1,4                   " +
                          std::string(24, ' ') + "\n",
                  }));
}

// Names from outside reach the terminal escaped, and a name that is not
// UTF-8 hides no other domain.
TEST_F(StatusSysfs, DisplayShowsControlCharactersAndBadBytesEscaped) {
  put_domain("0", "root");
  // The escaped form of this name is 28 characters, past the 24-column field, so its row gets no
  // padding before the state.
  put_domain("1", "\x1b[2J\x1b]0;owned\x07");
  // The newline would otherwise start a second, made-up row for a domain "5"; escaped as "\n" it
  // stays inside row 2.
  put_domain("2", "vm\n5       fake");
  // The byte 0xE9 alone is printed as "\xE9", and the other three rows still appear.
  put_domain("3", "caf\xe9");  // Latin-1, not UTF-8

  const RunResult r = cli({"display"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(sorted_table_rows(r),
            (std::vector<std::string>{
                pad("0", 8) + pad("root", 24) + pad("running", 18) + pad("1-2", 24) + pad("", 24) + "\n",
                pad("1", 8) + "\\u{1b}[2J\\u{1b}]0;owned\\u{7}" + pad("running", 18) +
                    pad("1-2", 24) + pad("", 24) + "\n",
                pad("2", 8) + pad("vm\\n5       fake", 24) + pad("running", 18) + pad("1-2", 24) +
                    pad("", 24) + "\n",
                pad("3", 8) + pad("caf\\xE9", 24) + pad("running", 18) + pad("1-2", 24) +
                    pad("", 24) + "\n",
            }));

  // The lookup compares the raw name, newline included, while the heading shows it escaped.
  const RunResult stats = cli({"stats", "--name", "vm\n5       fake"});
  ASSERT_EQ(stats.exit_status, 0) << stats.err;
  EXPECT_EQ(after_parse_args(stats).rfind("Statistics for vm\\n5       fake domain\n", 0), 0u);
}

TEST_F(StatusSysfs, JsonDocumentsCarryTextsExactly) {
  const RunResult empty = cli({"display", "--format", "json"});
  EXPECT_EQ(empty.exit_status, 0);
  // With no domains the JSON document still exists and holds an empty list.
  EXPECT_EQ(flatten_json(empty.out), ".domains=[]\n");

  put_domain("12", "q\"uote\\ \x1b[1m caf\xc3\xa9", 10);
  put("12", "cpus_assigned_list", "0-2,7\n");
  put("12", "cpus_failed_list", "2\n");
  put_domain("3", "three", 30);
  // 2^64-1 must come through the JSON unrounded, as an exact integer.
  put("3", "statistics/vmexits_mmio", "18446744073709551615\n");

  const RunResult r = cli({"display", "--format", "json"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string flat = flatten_json(r.out);
  // In id order, not directory order.
  EXPECT_EQ(flat.rfind(".domains[0].id=3\n.domains[0].name=\"three\"\n", 0), 0u) << flat;
  EXPECT_NE(flat.find(".domains[0].statistics.vmexits_mmio=18446744073709551615\n"),
            std::string::npos) << flat;
  // The list text is also expanded: "0-2,7" becomes [0,1,2,7]; counters start at base 10.
  EXPECT_NE(flat.find(".domains[1].id=12\n"
                      ".domains[1].name=\"q\\\"uote\\\\ \\u001b[1m caf\\u00e9\"\n"
                      ".domains[1].state=\"running\"\n"
                      ".domains[1].cpus_assigned_list=\"0-2,7\"\n"
                      ".domains[1].cpus_assigned=[0,1,2,7]\n"
                      ".domains[1].cpus_failed_list=\"2\"\n"
                      ".domains[1].cpus_failed=[2]\n"
                      ".domains[1].statistics.vmexits_total=10\n"
                      ".domains[1].statistics.vmexits_virt_irq=11\n"),
            std::string::npos)
      << flat;
}

// Anything but the whole document is an error: nothing on standard output,
// the reason on standard error, never status 0.
TEST_F(StatusSysfs, JsonFailuresPrintNoDocument) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::function<void()> damage;
    int status;
    // Every expected text here is given whole.
    std::string err;  // whole, or its start when it ends in "..."
  };
  const std::string missing =
      "read_sysfs_domain_string failed No such file or directory (os error 2)\n";
  // Status 1 marks reported failures; 101 marks the fatal stops, such as the reversed range "3-1"
  // or an unknown format.
  const Case cases[] = {
      {"unknown id", {"stats", "--id", "9", "--format", "json"}, [] {}, 1, "no domain with id 9\n"},
      {"unknown name", {"stats", "--name", "ghost", "--format", "json"}, [] {}, 1,
       "no domain named \"ghost\"\n"},
      {"no domain chosen", {"stats", "--format", "json"}, [] {}, 1,
       "stats --format json needs --id or --name\n"},
      {"missing state", {"display", "--format", "json"},
       [&] { fs::remove(domains_dir() + "/4/state"); }, 1, missing},
      {"missing counter", {"stats", "--id", "4", "--format", "json"},
       [&] { fs::remove(domains_dir() + "/4/statistics/vmexits_psci"); }, 1, missing},
      {"name not UTF-8", {"display", "--format", "json"}, [&] { put("4", "name", "\xff\n"); }, 1,
       "read_sysfs_domain_string failed file did not contain valid UTF-8\n"},
      {"bad CPU list", {"display", "--format", "json"},
       [&] { put("4", "cpus_failed_list", "3-1\n"); }, 101,
       "invalid CPU list \"3-1\" in /sys/devices/tarvex/domains/4/cpus_failed_list\n"},
      {"unlistable directory", {"display", "--format", "json"},
       [&] {
         // A plain file where the directory should be makes listing fail with "Not a directory".
         fs::remove_all(domains_dir());
         write_file(domains_dir(), "");
       },
       1, "read dir fail Not a directory (os error 20)\n"},
      {"unknown format", {"display", "--format", "yaml"}, [] {}, 101,
       "invalid value \"yaml\" for --format: expected json or text\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from domains 0 and 4, since earlier cases removed files or the whole
    // directory.
    fs::remove_all(domains_dir());
    fs::create_directories(domains_dir());
    put_domain("0", "root");
    put_domain("4", "vm");
    // The damage is applied after the tree is built, so it hits domain 4 as just written.
    c.damage();
    const RunResult r = cli(c.words);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Without "--format json", or with "--format text", the output is the
// text report with its parse_args line.
TEST_F(StatusSysfs, TextFormatIsTheUsualReport) {
  // One domain, so the sorted rows hold exactly one line.
  put_domain("4", "vm");
  const RunResult plain = cli({"display"});
  const RunResult text = cli({"display", "--format", "text"});
  ASSERT_EQ(text.exit_status, 0) << text.err;
  // Comparing text after parse_args shows that "--format text" and no format print the same
  // report.
  EXPECT_EQ(after_parse_args(text), after_parse_args(plain));
  EXPECT_EQ(sorted_table_rows(text).size(), 1u);
}

TEST_F(StatusSysfs, StatsByIdPrintsEveryCounterAndWritesLongValuesWhole) {
  put_domain("3", "guest");
  put("3", "statistics/vmexits_mmio", "12345678901\n");
  // vmexits_psci is index 7, so it would hold 7; "+8" prints 8, the same as vmexits_smccc, whose
  // index is 8.
  put("3", "statistics/vmexits_psci", "+8\n");  // a leading '+' is a number too

  const RunResult r = cli({"stats", "--id", "3"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // Counters are right-aligned, and 12345678901 fills its field with no space before it.
  EXPECT_EQ(after_parse_args(r),
            "Statistics for guest domain\n"
            "COUNTER (ALL CPUs)                   SUM       \n"
            "vmexits_total                          0\n"
            "vmexits_virt_irq                       1\n"
            "vmexits_virt_sgi                       2\n"
            "vmexits_hypercall                      3\n"
            "vmexits_mmio                  12345678901\n"
            "vmexits_maintenance                    5\n"
            "vmexits_management                     6\n"
            "vmexits_psci                           8\n"
            "vmexits_smccc                          8\n");
}

TEST_F(StatusSysfs, StatsByNameFindsTheDomainWithExactlyThatName) {
  put_domain("0", "root", 0);
  put_domain("4", "vm", 40);
  // "vm2" starts with "vm", so a prefix match would be caught; the 40 in the expected row shows
  // domain 4 was chosen.
  put_domain("5", "vm2", 50);

  const RunResult r = cli({"stats", "--name", "vm"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string body = after_parse_args(r);
  EXPECT_EQ(body.rfind("Statistics for vm domain\n", 0), 0u) << body;
  EXPECT_NE(body.find("\nvmexits_total                         40\n"), std::string::npos) << body;
}

// Domain 0's counters must not stand in for a name nobody has.
TEST_F(StatusSysfs, StatsRefusesANameNoDomainHas) {
  put_domain("0", "root");
  put_domain("1", "vm");

  const RunResult r = cli({"stats", "--name", "ghost"});
  // The refusal goes to standard output with status 1, not to standard error.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(after_parse_args(r), "no domain named \"ghost\"\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(StatusSysfs, StatsWithIdAndNameUsesTheIdWithoutScanning) {
  put_domain("2", "vm");
  // This entry's name is no number; a listing of the directory would stop on it, so success proves
  // the id was used directly.
  put("not-a-domain", "name", "x\n");  // scanning would stop fatally here

  const RunResult r = cli({"stats", "--id", "2", "--name", "other"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(after_parse_args(r).rfind("Statistics for vm domain\n", 0), 0u);
}

TEST_F(StatusSysfs, UnreadableAttributeEndsWithStatusZeroAfterItsMessage) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::string damage;  // attribute of domain 3 removed or corrupted
    bool corrupt;
    std::string expected;  // after the parse_args line
  };
  const std::string missing =
      "read_sysfs_domain_string failed No such file or directory (os error 2)\n";
  // In every case the message goes to standard output and the status stays 0.
  const Case cases[] = {
      // Every counter is read before anything is printed.
      {"missing statistics", {"stats", "--id", "3"}, "statistics", false, missing},
      {"missing last counter", {"stats", "--id", "3"}, "statistics/vmexits_virt_sgi", false,
       missing},
      {"missing name after counters", {"stats", "--id", "3"}, "name", false, missing},
      // The header goes out with the first entry, before its attributes.
      {"missing state", {"display"}, "state", false, kDomainTableHeader + missing},
      {"invalid UTF-8", {"display"}, "cpus_failed_list", true,
       kDomainTableHeader + std::string("read_sysfs_domain_string failed file did not contain valid UTF-8\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(domains_dir());
    fs::create_directories(domains_dir());
    put_domain("3", "vm");
    // "statistics" names the whole counter directory, so remove_all handles both a directory and a
    // single file.
    const std::string target = domains_dir() + "/3/" + c.damage;
    if (c.corrupt) {
      // 0xFF 0xFE can start no UTF-8 sequence, so reading the attribute fails.
      write_file(target, "\xff\xfe\n");
    } else {
      fs::remove_all(target);
    }
    const RunResult r = cli(c.words);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(after_parse_args(r), c.expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StatusSysfs, MalformedNumbersAreFatalStops) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    // An empty entry means domain 3 with the counter text below; otherwise the tree holds only
    // that entry's name file.
    std::string entry;         // the only entry; none: domain 3 alone
    std::string counter_text;  // domain 3's vmexits_hypercall
    std::string expected_out;  // after the parse_args line
    std::string diagnostic_part;
  };
  // All of these end with status 101. Only "display" prints its header before failing; a name
  // lookup prints nothing first.
  const Case cases[] = {
      {"entry name in display", {"display"}, "vm1", "7\n", kDomainTableHeader,
       "invalid domain id \"vm1\" in /sys/devices/tarvex/domains/"},
      {"entry name in a name lookup", {"stats", "--name", "nobody"}, "-1", "7\n", "",
       "invalid domain id \"-1\""},
      {"entry past 32 bits", {"stats", "--name", "nobody"}, "4294967296", "7\n", "",
       "invalid domain id \"4294967296\""},
      {"counter with a space", {"stats", "--id", "3"}, "", " 7\n", "",
       "invalid counter \" 7\" in /sys/devices/tarvex/domains/3/statistics/vmexits_hypercall"},
      {"counter past 64 bits", {"stats", "--id", "3"}, "", "18446744073709551616\n", "",
       "invalid counter \"18446744073709551616\""},
      {"empty counter", {"stats", "--id", "3"}, "", "\n", "", "invalid counter \"\""},
      {"id option", {"stats", "--id", "3x"}, "", "7\n", "",
       "invalid value \"3x\" for --id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(domains_dir());
    fs::create_directories(domains_dir());
    if (c.entry.empty()) {
      put_domain("3", "vm");
      put("3", "statistics/vmexits_hypercall", c.counter_text);
    } else {
      put(c.entry, "name", "x\n");
    }
    const RunResult r = cli(c.words);
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(after_parse_args(r), c.expected_out);
    // The diagnostic is matched as a part only, since it is longer than the text given here.
    EXPECT_NE(r.err.find(c.diagnostic_part), std::string::npos) << r.err;
  }
}

// Both the table and a name lookup must list the directory, and both report the failure on
// standard output with status 1.
TEST_F(StatusSysfs, UnlistableDomainsDirectoryIsStatusOne) {
  fs::remove_all(domains_dir());
  write_file(domains_dir(), "");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"display"}, std::vector<std::string>{"stats", "--name", "vm"}}) {
    SCOPED_TRACE(words[0]);
    const RunResult r = cli(words);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(after_parse_args(r), "read dir fail Not a directory (os error 20)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StatusSysfs, MissingOptionsPrintTheUsageText) {
  for (const char* command : {"stats", "runningstate"}) {
    SCOPED_TRACE(command);
    // Missing options print the usage text on standard output with status 0, not an error status.
    const RunResult r = cli({command, "--other", "1"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(after_parse_args(r), kUsage);
  }
}

// Refusals of runningstate that come before any message is sent, so no
// daemon is needed to see them.
TEST_F(StatusSysfs, RunningStateRefusesBeforeSending) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    bool remove_device;
    int status;
    std::string out;  // after the parse_args line
    std::string err_part;
  };
  // 33 bytes is one past the 32-byte limit the answer must name.
  const Case cases[] = {
      {"name over 32 bytes", {"runningstate", "--name", std::string(33, 'n')}, false, 1,
       "", ""},
      {"bad id", {"runningstate", "--id", "-1"}, false, 101, "", "invalid value \"-1\" for --id"},
      {"empty name", {"runningstate", "--name", ""}, false, 101, "",
       "invalid value \"\" for --name"},
      {"no device node", {"runningstate", "--id", "0"}, true, 1,
       "open /dev/tarvex fail, No such file or directory (os error 2)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the device node makes opening /dev/tarvex fail before any message can be sent.
    if (c.remove_device) sandbox_.remove_device();
    const RunResult r = cli(c.words);
    EXPECT_EQ(r.exit_status, c.status);
    const std::string body = after_parse_args(r);
    // Only the name-length case has an empty output with status 1; its text is not fixed, so the
    // test checks just that it is one line and mentions 32.
    if (c.out.empty() && c.status == 1) {
      // One line, naming the limit.
      EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1) << body;
      EXPECT_NE(body.find("32"), std::string::npos) << body;
    } else {
      EXPECT_EQ(body, c.out);
    }
    // An empty err_part is found at position 0, so this check only binds the cases that give one.
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tarvex::test
