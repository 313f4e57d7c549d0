/*
 * Checks both CpuSet forms: list text round-trips exactly, malformed lists fail, and bitmap bytes
 * decode bit by bit.
 */
#include "devsim/src/cpu_set.h"

#include <gtest/gtest.h>

namespace tarvex::devsim {
namespace {

TEST(CpuSet, ListFormRoundTrips) {
  for (const char* list : {"", "0", "0-1,4", "0,2-7", "1,3,5", "4095", "0-4095"}) {
    auto set = CpuSet::from_list(list);
    ASSERT_TRUE(set) << list;
    EXPECT_EQ(set->to_list(), list);
  }
  for (const char* bad : {"1-0", "4096", "a", "1,", ",1", "1--2", "-1"})
    EXPECT_FALSE(CpuSet::from_list(bad)) << bad;
}

TEST(CpuSet, BytesAreBitmapsOfUpTo4096Cpus) {
  // 0x13 sets bits 0, 1 and 4 of byte 0. 0x80 sets bit 7 of byte 2, which is CPU 2*8+7 = 23.
  const std::uint8_t bytes[] = {0x13, 0x00, 0x80};
  auto set = CpuSet::from_bytes(bytes);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->to_list(), "0-1,4,23");
  EXPECT_EQ(set->to_bytes()[0], 0x13);
  EXPECT_EQ(set->to_bytes()[2], 0x80);

  std::vector<std::uint8_t> wide(600, 0);
  EXPECT_TRUE(CpuSet::from_bytes(wide)) << "zero bytes past 512 name no CPU";
  wide[512] = 1;
  EXPECT_FALSE(CpuSet::from_bytes(wide)) << "CPU 4096 does not exist";
}

}  // namespace
}  // namespace tarvex::devsim
