/*
 * Table-driven checks of the readable.h formatters: sizes in binary units, CPU bitmaps turned into
 * ranged lists, and hex encoding and parsing of byte strings and numbers.
 */
#include "tools/config/readable.h"

#include <gtest/gtest.h>

namespace tarvex::configtool {
namespace {

TEST(ReadableTest, HumanSizes) {
  // Exact multiples print with no fraction, and inexact sizes print one decimal even when it
  // rounds to .0, as 34603009 and UINT64_MAX show.
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {0x3000, "12 KiB"},
      {1536, "1.5 KiB"},
      {16 << 20, "16 MiB"},
      {34603009, "33.0 MiB"},  // one byte over 33 MiB
      {0x40000000, "1 GiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

TEST(ReadableTest, CpuBitmapsAsLists) {
  const struct {
    std::vector<uint8_t> bitmap;
    const char* list;
  } cases[] = {
      {{}, ""},
      {{0x00, 0x00}, ""},
      {{0x02}, "1"},
      {{0xFF}, "0-7"},
      {{0x4D, 0x03}, "0,2-3,6,8-9"},
      {{0x80, 0x01}, "7-8"},
  };
  // Bit i of byte k is CPU 8k+i, so {0x4D, 0x03} gives 0, 2, 3, 6, 8 and 9, and {0x80, 0x01} joins
  // 7 and 8 into one run across the byte edge.
  for (const auto& c : cases) EXPECT_EQ(cpu_list(cpu_numbers(c.bitmap)), c.list);
}

TEST(ReadableTest, HexBytesRoundTripAndRefusals) {
  const std::vector<uint8_t> bytes = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(hex_bytes(bytes), "00ab7f");
  std::vector<uint8_t> back;
  ASSERT_TRUE(parse_hex_bytes("00AB7f", &back));
  EXPECT_EQ(back, bytes);
  // Parsing refuses an odd length, a non-hex digit, a 0x prefix and separators, but accepts either
  // case; hex_bytes writes lowercase.
  for (const char* bad : {"0", "0g", "0x00", "00 11"}) EXPECT_FALSE(parse_hex_bytes(bad, &back)) << bad;
  EXPECT_EQ(hex(0xb, 4), "0x000b");
  EXPECT_EQ(hex(0x123456789, 1), "0x123456789");
}

}  // namespace
}  // namespace tarvex::configtool
