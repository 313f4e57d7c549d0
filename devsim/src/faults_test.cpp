#include "devsim/src/faults.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tarvex::devsim {
namespace {

TEST(Faults, EntriesAndTheirCalls) {
  auto faults = parse_faults(
      "tarvex_enable_ioctl=EBUSY\n tarvex_domain_start_info_ioctl = EINVAL@3 ,mmap=ENOMEM\n"
      "# a comment\nbroken\nx=NOTANERRNO\ny=EIO@0\nz=EIO@two\n");
  ASSERT_EQ(faults.size(), 3u) << "the malformed entries are skipped";
  struct {
    const char* request;
    std::uint64_t call;
    int error;
  } cases[] = {
      {"tarvex_enable_ioctl", 1, EBUSY},
      {"tarvex_enable_ioctl", 9, EBUSY},
      {"tarvex_domain_start_info_ioctl", 2, 0},
      {"tarvex_domain_start_info_ioctl", 3, EINVAL},
      {"tarvex_domain_start_info_ioctl", 4, 0},
      {"mmap", 1, ENOMEM},
      {"tarvex_disable_ioctl", 1, 0},
      {"y", 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(injected_error(faults, c.request, c.call), c.error) << c.request << " #" << c.call;
}

// KILL lets the call through (no errno) and only marks the caller's end.
TEST(Faults, KillEntriesEndTheCallerAfterTheirCall) {
  auto faults = parse_faults("tarvex_domain_create_info_ioctl=KILL@2,tarvex_disable_ioctl=KILL");
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(injected_error(faults, "tarvex_domain_create_info_ioctl", 2), 0);
  EXPECT_FALSE(injected_kill(faults, "tarvex_domain_create_info_ioctl", 1));
  EXPECT_TRUE(injected_kill(faults, "tarvex_domain_create_info_ioctl", 2));
  EXPECT_TRUE(injected_kill(faults, "tarvex_disable_ioctl", 7));
  EXPECT_FALSE(injected_kill(parse_faults("tarvex_disable_ioctl=EBUSY"), "tarvex_disable_ioctl", 1));
}

}  // namespace
}  // namespace tarvex::devsim
