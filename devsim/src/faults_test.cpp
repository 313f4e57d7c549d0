/*
 * Checks fault parsing and lookup without a sandbox: which entries survive parsing, and which call
 * numbers get an errno or an end signal.
 */
#include "devsim/src/faults.h"

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

namespace tarvex::devsim {
namespace {

TEST(Faults, EntriesAndTheirCalls) {
  auto faults = parse_faults(
      "tarvex_enable_ioctl=EBUSY\n tarvex_domain_start_info_ioctl = EINVAL@3 ,mmap=ENOMEM\n"
      "# a comment\nbroken\nx=NOTANERRNO\ny=EIO@0\nz=EIO@two\n");
  // Of the seven entries, "broken" has no '=', NOTANERRNO is no errno, and "@0" and "@two" are bad
  // counts, so three remain.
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
  // The case for "y" shows that the "@0" entry was dropped rather than kept as an every-call
  // fault.
  for (const auto& c : cases)
    EXPECT_EQ(injected_error(faults, c.request, c.call), c.error) << c.request << " #" << c.call;
}

// KILL and STOP let the call through (no errno) and only name the signal
// its caller gets afterwards.
TEST(Faults, KillAndStopEntriesSignalTheCallerAfterTheirCall) {
  auto faults = parse_faults(
      "tarvex_domain_create_info_ioctl=KILL@2,tarvex_disable_ioctl=KILL,tarvex_domain_load_info_ioctl=STOP@3");
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(injected_error(faults, "tarvex_domain_create_info_ioctl", 2), 0);
  EXPECT_EQ(injected_error(faults, "tarvex_domain_load_info_ioctl", 3), 0);
  EXPECT_EQ(injected_signal(faults, "tarvex_domain_create_info_ioctl", 1), 0);
  EXPECT_EQ(injected_signal(faults, "tarvex_domain_create_info_ioctl", 2), SIGKILL);
  EXPECT_EQ(injected_signal(faults, "tarvex_disable_ioctl", 7), SIGKILL);
  EXPECT_EQ(injected_signal(faults, "tarvex_domain_load_info_ioctl", 2), 0);
  EXPECT_EQ(injected_signal(faults, "tarvex_domain_load_info_ioctl", 3), SIGSTOP);
  // An errno entry names no signal, even when it matches the call.
  EXPECT_EQ(injected_signal(parse_faults("tarvex_disable_ioctl=EBUSY"), "tarvex_disable_ioctl", 1), 0);
  // Only KILL and STOP name signals; CONT is neither an end signal nor an errno, so the entry is
  // dropped.
  EXPECT_TRUE(parse_faults("tarvex_disable_ioctl=CONT").empty());
}

}  // namespace
}  // namespace tarvex::devsim
