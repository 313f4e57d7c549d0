// Names no guest could be given, on a real board: the root domain's name is
// the name field of the system configuration's root descriptor, which
// nothing checks, and the driver publishes whatever bytes it holds. The
// text forms must stay terminal-safe, every JSON document must parse and
// give the name back, and the metrics page must pass promtool.
#include <filesystem>

#include "tests/e2e/cli_fixture.h"
#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

// "safe", or why `text` could act on a terminal: not UTF-8, or a control
// character other than the line feed (C0, DEL, C1).
constexpr char kTerminalCheck[] = R"(
import sys, unicodedata
data = sys.stdin.buffer.read()
try:
    text = data.decode("utf-8")
except UnicodeDecodeError as e:
    print("not UTF-8:", e); sys.exit(0)
bad = [hex(ord(c)) for c in text if c != "\n" and unicodedata.category(c) == "Cc"]
print("control characters: " + " ".join(bad) if bad else "safe")
)";

// The text at argv[1] (keys and list indexes joined by '.') of the JSON
// document on standard input, as UTF-8 bytes; "not JSON" when it does not parse.
constexpr char kJsonText[] = R"(
import json, sys
try:
    value = json.loads(sys.stdin.buffer.read())
except ValueError as e:
    print("not JSON:", e); sys.exit(0)
for key in sys.argv[1].split("."):
    value = value[int(key)] if isinstance(value, list) else value[key]
sys.stdout.buffer.write(value.encode("utf-8"))
)";

std::string python(const char* script, const std::string& input, const std::string& arg = "") {
  RunOptions options;
  options.stdin_text = input;
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  if (!arg.empty()) argv.push_back(arg);
  const RunResult r = run(argv, options);
  return r.exit_status == 0 ? r.out : "python3 failed: " + r.err;
}

std::string terminal_check(const std::string& text) { return python(kTerminalCheck, text); }
std::string json_text(const std::string& document, const std::string& at) { return python(kJsonText, document, at); }

constexpr char kFffd[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

struct HostileName {
  const char* what;
  std::string field;  // written into the 32-byte name field, zero padded
  std::string shown;  // as the text forms show it
  std::string json;   // as a JSON parser reads it back
};

const HostileName kNames[] = {
    {"clear screen and bell", "\x1b[2J\x07", "\\u{1b}[2J\\u{7}", "\x1b[2J\x07"},
    {"bytes not UTF-8", "vm\xff\xfe", "vm\\xFF\\xFE", std::string("vm") + kFffd + kFffd},
    {"quotes and backslashes", "say \"hi\" \\ bye\\", "say \"hi\" \\ bye\\", "say \"hi\" \\ bye\\"},
    {"line feed", "two\nlines", "two\\nlines", "two\nlines"},
    {"DEL and a C1 control", "x\x7f\xc2\x9b" "1m", "x\\u{7f}\\u{9b}1m", "x\x7f\xc2\x9b" "1m"},
    // 32 bytes without a zero byte, ending in the euro sign; the record
    // keeps 31 of them and a zero, so the board shows the sign cut short.
    {"32 bytes, no zero byte", std::string(29, 'a') + "\xe2\x82\xac", std::string(29, 'a') + "\\xE2\\x82",
     std::string(29, 'a') + kFffd},
};

constexpr std::size_t kRecordNameBytes = 31;

class CtlHostileNames : public CtlTest {
 protected:
  void ok(const std::vector<std::string>& args) {
    const RunResult r = ctl(args);
    ASSERT_EQ(r.exit_status, 0) << args[0] << ": " << r.err << "\ndaemon:\n" << daemon_.out();
  }
};

TEST_F(CtlHostileNames, TextIsTerminalSafeJsonExactMetricsAccepted) {
  const bool have_promtool = std::filesystem::exists("/usr/bin/promtool");
  for (const HostileName& c : kNames) {
    SCOPED_TRACE(c.what);
    SystemOptions system;
    system.root.name = c.field;
    pconf_ = file("hostile.cfg", system_config(system));
    ASSERT_NO_FATAL_FAILURE(ok({"start", text_file("guest0.json", plain_definition("guest0", gconf_))}));
    const std::string on_board = c.field.substr(0, kRecordNameBytes);
    ASSERT_EQ(sysfs(0, "name"), on_board);

    const RunResult list = ctl({"list"});
    EXPECT_EQ(list.exit_status, 0) << list.err;
    EXPECT_EQ(terminal_check(list.out), "safe\n") << list.out;
    const std::size_t width = std::max<std::size_t>(c.shown.size(), 6);  // "guest0"
    EXPECT_NE(list.out.find("\n0   " + c.shown + std::string(width - c.shown.size() + 2, ' ') + "running  0,2-7"),
              std::string::npos)
        << list.out;
    if (c.shown.starts_with("\\u{1b}")) {
      EXPECT_EQ(list.out,
                "hypervisor: enabled\n"
                "ID  NAME            STATE    CPUS   AUTOSTART\n"
                "0   \\u{1b}[2J\\u{7}  running  0,2-7  -\n"
                "1   guest0          running  1      -\n");
    }

    const RunResult info = ctl({"info", on_board});
    EXPECT_EQ(info.exit_status, 0) << info.err;
    EXPECT_EQ(terminal_check(info.out), "safe\n") << info.out;
    EXPECT_EQ(info.out.rfind("Name:" + std::string(17, ' ') + c.shown + "\n", 0), 0u) << info.out;

    EXPECT_EQ(json_text(ctl({"list", "--json"}).out, "domains.0.name"), c.json);
    const std::string info_json = ctl({"info", on_board, "--json"}).out;
    EXPECT_EQ(json_text(info_json, "name"), c.json);
    EXPECT_EQ(json_text(info_json, "domain.name"), c.json);

    // tarvex_cli refuses a JSON document for a name that is not UTF-8,
    // with its reason and nothing on standard output; others parse.
    const RunResult display = run_cli(sandbox_, {"display", "--format", "json"});
    if (c.json.find(kFffd) == std::string::npos) {
      EXPECT_EQ(display.exit_status, 0) << display.err;
      EXPECT_EQ(json_text(display.out, "domains.0.name"), c.json);
    } else {
      EXPECT_EQ(display.exit_status, 1);
      EXPECT_EQ(display.out, "");
      EXPECT_EQ(display.err, "read_sysfs_domain_string failed file did not contain valid UTF-8\n");
    }

    const RunResult metrics = ctl({"metrics"});
    EXPECT_EQ(metrics.exit_status, 0) << metrics.err;
    EXPECT_EQ(terminal_check(metrics.out), "safe\n") << metrics.out;
    if (have_promtool) {
      RunOptions options;
      options.stdin_text = metrics.out;
      const RunResult check = run({"/usr/bin/promtool", "check", "metrics"}, options);
      EXPECT_EQ(check.exit_status, 0) << check.out << check.err << "\n" << metrics.out;
      EXPECT_EQ(check.out + check.err, "") << metrics.out;
    }

    ASSERT_NO_FATAL_FAILURE(ok({"stop", "--all"}));
    ASSERT_NO_FATAL_FAILURE(ok({"disable"}));
  }
  if (!have_promtool) GTEST_SKIP() << "promtool missing (Debian package prometheus)";
}

// Names the operator types are quoted back escaped too, in every error line.
TEST_F(CtlHostileNames, ErrorLinesQuoteNamesEscaped) {
  const RunResult info = ctl({"info", "\x1b[2J\x07"});
  EXPECT_EQ(info.exit_status, 1);
  EXPECT_EQ(info.err, "tarvexctl: info: no guest named \"\\u{1b}[2J\\u{7}\" is defined or running\n");

  const RunResult check = ctl({"check", sandbox_.path("no\x1b[2Jsuch.json")});
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_EQ(check.err, "tarvexctl: " + sandbox_.path("no\\u{1b}[2Jsuch.json") +
                           ": cannot be read: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace tarvex::test
