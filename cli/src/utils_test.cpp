/*
 * Checks the command-line helpers: strict number parsing in decimal and "0x" hex, looking up
 * several arguments at once, and reading a whole file or its length. Each test walks a table of
 * cases, and SCOPED_TRACE labels any failure with the input. The file test builds its files in a
 * temporary directory and captures what read_file prints, so the printed length line can be
 * compared.
 */
#include "cli/src/utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "daemon/src/lib/output.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

// One input and what each parser should return for it; nullopt means the parser rejects the text.
// dec32 is held as uint64_t so that one field type serves all three parsers.
struct NumberCase {
  const char* text;
  std::optional<uint64_t> dec32, dec64, hex;
};

TEST(ParseNumberTest, AcceptsOnlyStrictForms) {
  using std::nullopt;
  // Decimal accepts one optional '+' and leading zeros, but no sign after it, no spaces and no
  // trailing junk. Hex needs a lowercase "0x" and allows '+' after it, so "0X1000" fails.
  // Boundaries: 4294967295 fits u32 and 4294967296 fits only u64; 18446744073709551616 fits
  // neither. A 32-digit hex text is accepted when its leading zeros leave a value that fits in 64
  // bits.
  const NumberCase cases[] = {
      {"0", 0, 0, nullopt},
      {"+42", 42, 42, nullopt},
      {"007", 7, 7, nullopt},
      {"4294967295", 4294967295u, 4294967295u, nullopt},
      {"4294967296", nullopt, 4294967296u, nullopt},
      {"18446744073709551615", nullopt, 18446744073709551615u, nullopt},
      {"18446744073709551616", nullopt, nullopt, nullopt},
      {"", nullopt, nullopt, nullopt},
      {"+", nullopt, nullopt, nullopt},
      {"++1", nullopt, nullopt, nullopt},
      {"-1", nullopt, nullopt, nullopt},
      {" 1", nullopt, nullopt, nullopt},
      {"1 ", nullopt, nullopt, nullopt},
      {"12a", nullopt, nullopt, nullopt},
      {"0x10", nullopt, nullopt, 0x10},
      {"0x+80000", nullopt, nullopt, 0x80000},
      {"0xDeadBeef", nullopt, nullopt, 0xdeadbeef},
      {"0x0000000000000000ffffffffffffffff", nullopt, nullopt, 0xffffffffffffffff},
      {"0x10000000000000000", nullopt, nullopt, nullopt},
      {"0x", nullopt, nullopt, nullopt},
      {"0x-1", nullopt, nullopt, nullopt},
      {"0X1000", nullopt, nullopt, nullopt},
      {"1000", 1000, 1000, nullopt},
      {"0xg", nullopt, nullopt, nullopt},
      {"x10", nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d32 = parse_u32_dec(c.text);
    // Widens the u32 result to optional<uint64_t> so it compares with dec32; a rejection stays
    // nullopt.
    EXPECT_EQ(d32 ? std::optional<uint64_t>(*d32) : std::nullopt, c.dec32);
    EXPECT_EQ(parse_u64_dec(c.text), c.dec64);
    EXPECT_EQ(parse_u64_hex_0x(c.text), c.hex);
  }
}

TEST(GetArgValuesTest, AllValuesInTheAskedOrderOrNoneWhenOneIsMissing) {
  // The map is filled in an order unlike the asked order, and "--empty" has an empty value that
  // still counts as present.
  const ArgMap args{{"--b", "2"}, {"--a", "1"}, {"--empty", ""}};
  using Values = std::array<std::string, 3>;
  EXPECT_EQ(get_arg_values(args, {"--a", "--empty", "--b"}), (Values{"1", "", "2"}));
  // A missing key, whether in the middle or at the end, gives nullopt rather than the values found
  // before it.
  EXPECT_EQ(get_arg_values(args, {"--a", "--missing", "--b"}), std::nullopt);
  EXPECT_EQ(get_arg_values(args, {"--a", "--b", "--missing"}), std::nullopt);
}

// FileBuf::read_file and get_file_len over the kinds of path a command
// meets. The length line is the one thing read_file prints; a path that
// cannot be opened prints nothing, one that fails on reading has printed
// its line already.
TEST(FileBufTest, ReadsWholeFilesAndReportsWhatFails) {
  test::TempDir temp("tvxb");
  std::string big(200000, '\0');  // more than one read's worth
  // A varying byte pattern, wrapping modulo 256, so a chunk placed at the wrong offset would make
  // the contents compare unequal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  test::write_file(temp.file("empty"), "");
  test::write_file(temp.file("big"), big);

  struct Case {
    std::string path;
    std::string line;        // the length line, or its start when `line_prefix`
    bool line_prefix;
    int error;
    std::string contents;
    std::optional<uint64_t> len;  // get_file_len's answer
  };
  // An empty file and a big file read fully. A missing path fails with ENOENT before anything is
  // printed. A directory opens but fails reading with EISDIR after its length line, whose number
  // is the file system's, so only the line's start is checked.
  const Case cases[] = {
      {temp.file("empty"), temp.file("empty") + " file len: Ok(0)\n", false, 0, "", 0},
      {temp.file("big"), temp.file("big") + " file len: Ok(200000)\n", false, 0, big, 200000},
      {temp.file("missing"), "", false, ENOENT, "", std::nullopt},
      {temp.path(), temp.path() + " file len: ", true, EISDIR, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OutputCapture capture;
    const Result<FileBuf> buf = FileBuf::read_file(c.path);
    const std::string printed = capture.take();
    if (c.line_prefix) {
      // rfind at position 0 returning 0 is a starts-with test.
      EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
    } else {
      EXPECT_EQ(printed, c.line);
    }
    if (c.error != 0) {
      ASSERT_FALSE(buf.ok());
      EXPECT_EQ(buf.error().code(), c.error);
      EXPECT_EQ(buf.error().message(), os_error_text(c.error));
    } else {
      ASSERT_TRUE(buf.ok());
      EXPECT_EQ(std::string(buf->data.begin(), buf->data.end()), c.contents);
      EXPECT_EQ(buf->len(), c.contents.size());
    }
    if (c.error == EISDIR) continue;  // a directory's length is the file system's
    const Result<uint64_t> len = get_file_len(c.path);
    if (c.len) {
      ASSERT_TRUE(len.ok());
      EXPECT_EQ(*len, *c.len);
    } else {
      ASSERT_FALSE(len.ok());
      // For the missing file, get_file_len fails with the same errno as read_file, ENOENT.
      EXPECT_EQ(len.error().code(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvex
