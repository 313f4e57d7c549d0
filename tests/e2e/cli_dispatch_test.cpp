// The tool's entry: word pairing, the "parse_args " line, implementation
// choice and the command table, run as the real binary.
#include "tests/e2e/cli_fixture.h"

namespace tarvex::test {
namespace {

using CliDispatchTest = CliTest;

// Pairing counts the binary's own path as the first word, so these zero, two and four arguments
// make one, three and five words, and an odd count prints usage alone, with no parse_args line and
// exit 0.
TEST_F(CliDispatchTest, OddWordCountPrintsOnlyUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},                      // no command at all
      {"stop", "--id"},        // option without its value
      {"start", "--pconf", "p", "--vaddr"},
  };
  for (const auto& args : cases) {
    RunResult r = cli(args);
    // Printing the argument count names the failing case.
    EXPECT_EQ(r.out, kUsage) << args.size();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST_F(CliDispatchTest, CommandWordsAndTypeSelection) {
  const std::string self = cli_path();
  struct Case {
    std::vector<std::string> args;
    std::string after_line;
  };
  // Every case prints the parse_args line first. "dump" prints nothing after it. "--type" is
  // matched exactly, so "Linux" and "linux " fall back to usage.
  const Case cases[] = {
      {{"--help"}, kUsage},
      {{"--version"}, "tarvex version: tarvex_v2.1\n"},
      {{"dump"}, ""},
      {{"dump", "--type", "linux"}, ""},
      {{"Start"}, kUsage},
      {{"frobnicate", "--id", "1"}, kUsage},
      {{"stop", "--type", "Linux", "--id", "1"}, kUsage},
      {{"stop", "--type", "linux ", "--id", "1"}, kUsage},
      {{"--version", "--type", "plain"}, kUsage},
  };
  for (const auto& c : cases) {
    RunResult r = cli(c.args);
    std::vector<std::string> words{self};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // The line pairs the binary's path with the command word, so `self` is put in front here too.
    EXPECT_EQ(r.out, parse_args_line(words) + c.after_line) << c.args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST_F(CliDispatchTest, OptionLineIsSortedEscapedAndLaterDuplicateWins) {
  // Pairing goes by position, so "--id" takes "--name" as its value. The keys come out sorted, and
  // the second "--a" replaces "1" with "2".
  RunResult r = cli({"dump", "--z", "say \"hi\"\n", "--a", "1", "--id", "--name", "--a", "2"});
  EXPECT_EQ(r.out, "parse_args {\"--a\": \"2\", \"--id\": \"--name\", \"--z\": \"say \\\"hi\\\"\\n\", \"" +
                       cli_path() + "\": \"dump\"}\n");
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(CliDispatchTest, NonUtf8ArgumentIsFatalBeforeAnyOutput) {
  RunResult r = cli({"stop", "--name", "vm\xff"});
  EXPECT_EQ(r.out, "");
  // Both counts start at zero. Argument 3 is "vm\xff" after path, "stop" and "--name", and byte 2
  // is 0xff.
  EXPECT_EQ(r.err, "argument 3 is not valid UTF-8 (byte 2)\n");
  EXPECT_EQ(r.exit_status, 101);
}

}  // namespace
}  // namespace tarvex::test
