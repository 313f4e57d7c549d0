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

struct NumberCase {
  const char* text;
  std::optional<uint64_t> dec32, dec64, hex;
};

TEST(ParseNumberTest, AcceptsOnlyStrictForms) {
  using std::nullopt;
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
    EXPECT_EQ(d32 ? std::optional<uint64_t>(*d32) : std::nullopt, c.dec32);
    EXPECT_EQ(parse_u64_dec(c.text), c.dec64);
    EXPECT_EQ(parse_u64_hex_0x(c.text), c.hex);
  }
}

TEST(GetArgValuesTest, AllValuesInTheAskedOrderOrNoneWhenOneIsMissing) {
  const ArgMap args{{"--b", "2"}, {"--a", "1"}, {"--empty", ""}};
  using Values = std::array<std::string, 3>;
  EXPECT_EQ(get_arg_values(args, {"--a", "--empty", "--b"}), (Values{"1", "", "2"}));
  EXPECT_EQ(get_arg_values(args, {"--a", "--missing", "--b"}), std::nullopt);
  EXPECT_EQ(get_arg_values(args, {"--a", "--b", "--missing"}), std::nullopt);
}

class FileBufTest : public ::testing::Test {
 protected:
  test::TempDir temp_{"tvxb"};
  const std::string dir_ = temp_.path();
};

TEST_F(FileBufTest, EmptyFilePrintsZeroLengthAndReadsNothing) {
  std::string path = dir_ + "/empty";
  test::write_file(path, "");
  OutputCapture capture;
  Result<FileBuf> buf = FileBuf::read_file(path);
  EXPECT_EQ(capture.take(), path + " file len: Ok(0)\n");
  ASSERT_TRUE(buf.ok());
  EXPECT_EQ(buf->len(), 0u);
}

TEST_F(FileBufTest, ReadsWholeFileLargerThanOneChunk) {
  std::string path = dir_ + "/big";
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  test::write_file(path, bytes);
  OutputCapture capture;
  Result<FileBuf> buf = FileBuf::read_file(path);
  EXPECT_EQ(capture.take(), path + " file len: Ok(200000)\n");
  ASSERT_TRUE(buf.ok());
  EXPECT_EQ(std::string(buf->data.begin(), buf->data.end()), bytes);
  EXPECT_EQ(get_file_len(path).value(), 200000u);
}

TEST_F(FileBufTest, MissingFileReturnsErrnoAndPrintsNothing) {
  std::string path = dir_ + "/missing";
  OutputCapture capture;
  Result<FileBuf> buf = FileBuf::read_file(path);
  EXPECT_EQ(capture.take(), "");
  ASSERT_FALSE(buf.ok());
  EXPECT_EQ(buf.error().code(), ENOENT);
  EXPECT_EQ(buf.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(get_file_len(path).error().code(), ENOENT);
}

TEST_F(FileBufTest, DirectoryFailsOnReadAfterItsLengthLine) {
  OutputCapture capture;
  Result<FileBuf> buf = FileBuf::read_file(dir_);
  std::string printed = capture.take();
  EXPECT_EQ(printed.rfind(dir_ + " file len: ", 0), 0u) << printed;
  ASSERT_FALSE(buf.ok());
  EXPECT_EQ(buf.error().code(), EISDIR);
}

}  // namespace
}  // namespace tarvex
