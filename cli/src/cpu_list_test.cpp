/*
 * Table tests of parse_cpu_list: texts it accepts, with their expanded numbers, and texts it
 * refuses.
 */
#include "cli/src/cpu_list.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

using Cpus = std::vector<uint32_t>;

TEST(CpuList, ExpandsNumbersAndRanges) {
  // Leading zeros are accepted ("007" is 7), and 8191 is the highest number kept.
  const std::pair<std::string, Cpus> cases[] = {
      {"", {}},
      {"0", {0}},
      {"1-2", {1, 2}},
      {"0-3,8,10-11", {0, 1, 2, 3, 8, 10, 11}},
      {"5-5", {5}},
      {"007", {7}},
      {"8191", {8191}},
  };
  for (const auto& [text, cpus] : cases) EXPECT_EQ(parse_cpu_list(text), cpus) << text;
}

TEST(CpuList, RefusesAnythingElse) {
  // Covers empty items, open or reversed ranges, spaces, signs, hex, and numbers past 8191 or past
  // 32 bits.
  for (const char* text : {",", "1,", ",1", "1,,2", "-", "1-", "-1", "3-1", "1-2-3", " 1", "1 ",
                           "+1", "0x1", "a", "8192", "0-8192", "4294967296", "0-99999999999"}) {
    EXPECT_EQ(parse_cpu_list(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tarvex
