/*
 * Tests of the argument map, of its sorted parse_args line and of how words are quoted in that
 * line.
 */
#include "cli/src/parse_args.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(ParseArgsTest, PairsPositionallyAndLaterDuplicateWins) {
  // The pairs are (tarvex_cli, stop), (--id, --name), (--id, 7) and (x, y). The second --id pair
  // replaces the value --name, so three entries remain and --name never becomes a key.
  ArgMap args = build_arg_map({"tarvex_cli", "stop", "--id", "--name", "--id", "7", "x", "y"});
  EXPECT_EQ(args, (ArgMap{{"tarvex_cli", "stop"}, {"--id", "7"}, {"x", "y"}}));
}

TEST(ParseArgsTest, LineListsEntriesInSortedKeyOrder) {
  ArgMap args = build_arg_map({"/usr/bin/tarvex_cli", "start", "--vaddr", "0x1000", "--bin", "b",
                               "--pconf", "p"});
  // Keys sort by byte value, and '-' (0x2D) comes before '/' (0x2F), so the options precede the
  // program path.
  EXPECT_EQ(format_parse_args_line(args),
            "parse_args {\"--bin\": \"b\", \"--pconf\": \"p\", \"--vaddr\": \"0x1000\", "
            "\"/usr/bin/tarvex_cli\": \"start\"}\n");
}

TEST(ParseArgsTest, EscapesQuotesBackslashesAndControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain-word 1", "plain-word 1"},
      {"a\"b", "a\\\"b"},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"l1\nl2\tx\r", "l1\\nl2\\tx\\r"},
      {std::string("\x01\x1b\x7f", 3), "\\u{1}\\u{1b}\\u{7f}"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},  // UTF-8 passes unchanged
  };
  for (const auto& [word, escaped] : cases) EXPECT_EQ(escape_word(word), escaped) << word;

  ArgMap args{{"k\"", "v\n"}};
  EXPECT_EQ(format_parse_args_line(args), "parse_args {\"k\\\"\": \"v\\n\"}\n");
}

}  // namespace
}  // namespace tarvex
