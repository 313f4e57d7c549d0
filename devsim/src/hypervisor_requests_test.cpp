// Enable against a caller that rewrites its configuration while the driver
// reads it.
#include <array>
#include <atomic>
#include <stop_token>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "devsim/src/testing/driver_bench.h"

namespace tarvex::devsim::testing {
namespace {

constexpr std::size_t kFixedSize = 528;
// The root descriptor's CPU-table length inside a system configuration.
constexpr std::size_t kRootCpuSetSize = 396 + 48;

std::uint32_t u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The CPUs a 512-byte cpu_set names.
std::set<int> cpus_of(const std::uint8_t* bytes) {
  std::set<int> cpus;
  for (int i = 0; i < TARVEX_CPU_SET_SIZE * 8; ++i)
    if (bytes[i / 8] & (1u << (i % 8))) cpus.insert(i);
  return cpus;
}

// The root's CPUs a consistent configuration names: its CPU table is the
// `length` bytes after the fixed part.
std::set<int> cpus_named(const Bytes& config, std::uint32_t length) {
  std::vector<std::uint8_t> set(TARVEX_CPU_SET_SIZE, 0);
  std::memcpy(set.data(), config.data() + kFixedSize, std::min<std::size_t>(length, set.size()));
  return cpus_of(set.data());
}

// A second thread flips the root's CPU-table length between the true one
// and a longer one, in the caller's configuration and in the copy placed in
// hypervisor memory alike, so that the placement check passes with either.
// A driver that takes the configuration's size from one read and the table
// length from another reads past the copy it made; one that takes both from
// one read enables with the CPUs one of the two lengths names, or refuses.
TEST_F(DriverTest, EnableTakesEveryLengthFromOneReadOfTheConfiguration) {
  constexpr std::uint32_t kLonger = 400;  // well past the copy of the true size
  // The caller's buffer reaches past the configuration, zero-filled like
  // the hypervisor memory behind the placed copy, so that a read of the
  // longer size stays inside both.
  Bytes config = system_config_;
  const std::uint32_t truthful = u32(config.data() + kRootCpuSetSize);
  Bytes buffer = config;
  buffer.resize(config.size() + kLonger, 0);
  ASSERT_EQ(enable(config, Placement{}), 0) << "the honest configuration enables";
  ASSERT_EQ(request_value(kDisable, 0), 0);
  const std::set<int> allowed[] = {cpus_named(config, truthful), cpus_named(buffer, kLonger)};

  // Stopped and joined however the test leaves.
  std::jthread racer([&](std::stop_token stop) {
    std::atomic_ref<std::uint32_t> caller(*reinterpret_cast<std::uint32_t*>(buffer.data() + kRootCpuSetSize));
    std::atomic_ref<std::uint32_t> placed(
        *reinterpret_cast<std::uint32_t*>(mem_ + config_at_ + kRootCpuSetSize));
    for (std::uint32_t i = 0; !stop.stop_requested(); ++i) {
      std::uint32_t length = (i & 1) ? kLonger : truthful;
      caller.store(length, std::memory_order_relaxed);
      placed.store(length, std::memory_order_relaxed);
    }
  });
  std::array<std::uint8_t, TARVEX_CPU_SET_SIZE> root_cpus{};
  const std::uint64_t slot = reinterpret_cast<std::uint64_t>(root_cpus.data());
  for (int i = 0; i < 300 && !HasFailure(); ++i) {
    int r = request_enable(buffer.data());
    if (r != 0) {
      EXPECT_EQ(r, -EINVAL) << "iteration " << i;
      continue;
    }
    ASSERT_EQ(request(kReadCpuInfo, &slot), 0);
    std::set<int> got = cpus_of(root_cpus.data());
    EXPECT_TRUE(got == allowed[0] || got == allowed[1])
        << "iteration " << i << ": the root's CPUs are named by no one read";
    ASSERT_EQ(request_value(kDisable, 0), 0);
  }
}

}  // namespace
}  // namespace tarvex::devsim::testing
