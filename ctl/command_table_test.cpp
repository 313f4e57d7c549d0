// The command table against the command line's rules and against the bash
// completion, a static file that must offer exactly the table's commands
// and each command's options.
#include "ctl/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "ctl/command_line.h"

namespace tarvex::ctl {
namespace {

// Reads the bash completion script from the source tree. When the file cannot be opened nothing is
// copied and the result is empty, which the first ASSERT of the completion test turns into a
// failure.
std::string completion_file() {
  std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/dist/bash-completion/tarvexctl");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on whitespace and sorts, so lists compare regardless of order. Example: "stop  list help"
// gives {"help","list","stop"}.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CommandTableTest, EveryRowIsWhole) {
  for (const CommandEntry& e : command_entries()) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(e.run, nullptr);
    EXPECT_EQ(find_command(e.name), &e);
    EXPECT_TRUE(std::string(e.synopsis).starts_with(e.name));
    EXPECT_LE(e.min_operands, e.max_operands);
    if (e.instead_of_operand != nullptr) {
      EXPECT_EQ(e.max_operands, 1u);
      EXPECT_TRUE(std::count_if(e.flags.begin(), e.flags.end(),
                                [&](const char* f) { return std::string(f) == e.instead_of_operand; }));
    }
  }
  EXPECT_EQ(find_command("nosuch"), nullptr);
}

TEST(CommandTableTest, CompletionOffersTheTablesCommandsAndOptions) {
  const std::string text = completion_file();
  ASSERT_FALSE(text.empty());
  std::smatch m;
  // m[1] is the space-separated list inside the script's `local commands="..."`.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("local commands=\"([^\"]*)\"")));
  std::vector<std::string> names;
  for (const CommandEntry& e : command_entries()) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(words(m[1]), names);

  // "    a | b) options="..." ;;" lines of the options case.
  std::map<std::string, std::vector<std::string>> offered;
  // Matches a newline, indentation, command names joined by '|', then ) options="..." ;;. Example:
  // "\n    list | doctor) options=\"--json\" ;;" gives both list and doctor the list {"--json"}.
  const std::regex row(R"re(\n\s+([a-z |]+)\) options="([^"]*)" ;;)re");
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    std::string commands = (*it)[1];
    std::replace(commands.begin(), commands.end(), '|', ' ');
    // A command named in several rows keeps the options of the last one matched.
    for (const std::string& c : words(commands)) offered[c] = words((*it)[2]);
  }
  for (const CommandEntry& e : command_entries()) {
    std::vector<std::string> options(e.flags.begin(), e.flags.end());
    options.insert(options.end(), e.valued.begin(), e.valued.end());
    std::sort(options.begin(), options.end());
    // operator[] yields an empty list for a command with no row, so a command without options
    // needs no row, while one with options must have one.
    EXPECT_EQ(offered[e.name], options) << e.name;
  }
}

// status 0 means the parse must succeed; otherwise it is the CtlError status expected, with its
// exact message.
struct ParseCase {
  std::vector<std::string> args;
  int status;           // 0: parsed
  std::string message;  // of an error
};

// Each case's operand and option rules follow from its row. For example, list has no valued
// options, so "--textfile" is unknown there even with a valid absolute path.
TEST(CommandTableTest, OperandRulesComeFromTheRow) {
  const std::vector<ParseCase> cases = {
      {{"stop", "g"}, 0, ""},
      {{"stop", "--all"}, 0, ""},
      {{"stop"}, kUsage, "stop: missing operand; usage: tarvexctl stop NAME | --all"},
      {{"stop", "--all", "g"}, kUsage, "stop: give a NAME or --all, not both"},
      {{"start", "--all-autostart", "g"}, kUsage, "start: give a NAME or --all-autostart, not both"},
      {{"help"}, 0, ""},
      {{"list", "--all"}, kUsage, "list: unknown option '--all'; see: tarvexctl help list"},
      {{"list", "--textfile", "/x"}, kUsage, "list: unknown option '--textfile'; see: tarvexctl help list"},
      {{"metrics", "--textfile=/x"}, 0, ""},
      {{"dump"}, kUsage, "dump: missing operand; usage: tarvexctl dump NAME"},
      {{"frob"}, kUsage, "unknown command 'frob'; see: tarvexctl help"},
  };
  for (const ParseCase& c : cases) {
    auto inv = parse_command_line(c.args);
    SCOPED_TRACE(c.args.front());
    if (c.status == 0) {
      EXPECT_TRUE(inv) << inv.error().message;
    } else {
      ASSERT_FALSE(inv);
      EXPECT_EQ(inv.error().status, c.status);
      EXPECT_EQ(inv.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace tarvex::ctl
