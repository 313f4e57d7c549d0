// A test bench for the driver model in this process: a sandbox, the device
// opened through the redirection, and the records the daemon would build,
// made by hand from the sample configuration builders.
#ifndef TARVEX_DEVSIM_TESTING_DRIVER_BENCH_H_
#define TARVEX_DEVSIM_TESTING_DRIVER_BENCH_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::devsim::testing {

using test::Bytes;

inline constexpr unsigned long kEnable = 0x40106B00;
inline constexpr unsigned long kDisable = 0x00006B01;
inline constexpr unsigned long kMemMap = 0x40086B02;
inline constexpr unsigned long kMemUnmap = 0x00006B03;
inline constexpr unsigned long kCreate = 0x40206B04;
inline constexpr unsigned long kLoad = 0x40106B05;
inline constexpr unsigned long kStart = 0x40086B06;
inline constexpr unsigned long kDestroy = 0x40106B07;
inline constexpr unsigned long kReadCpuInfo = 0x80086B08;
inline constexpr unsigned long kPciAdd = 0x40106B09;
inline constexpr unsigned long kPciRemove = 0x40086B0A;
inline constexpr unsigned long kGetInfo = 0x40086B11;
inline constexpr unsigned long kDebug = 0x40046B12;

// The 576-byte registry record with its own copy of the region table, as
// the daemon keeps one per domain.
struct Record {
  alignas(8) std::array<std::uint8_t, 576> bytes{};
  Bytes regions;
  // Built from a domain descriptor at `at` in `config`, with `id`.
  Record(const Bytes& config, std::size_t at, std::uint32_t id);
  std::uint64_t address() const { return reinterpret_cast<std::uint64_t>(bytes.data()); }
  std::uint64_t cpu_set_address() const { return address() + 40; }
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The ioctl's result, or -errno when it returned -1.
  int request(unsigned long cmd, const void* arg);
  int request_value(unsigned long cmd, std::uint64_t arg);

  // What enable() places into hypervisor memory; defaults are right.
  struct Placement {
    std::int64_t shift = 0;                 // moves the configuration off N
    std::int64_t cpu_count_delta = 0;       // added to the online CPU count
    std::string signature = "QLTARVEX";     // of the firmware
  };
  // mem_map, fill the mapping as the daemon does (firmware with the online
  // CPU count, configuration at N) and enable; the first failing result, or
  // the enable result.
  int enable(const Bytes& config, const Placement& placement);
  int enable() { return enable(system_config_, Placement{}); }
  // A guest from `config` with `id` written into it; the create result.
  int create(Bytes& config, std::uint32_t id);
  int load(std::uint32_t id, const Bytes& image, std::uint64_t target);
  int by_id(unsigned long cmd, std::uint32_t id);
  int destroy(std::uint32_t id);

  test::Sandbox sandbox_;
  int fd_ = -1;
  Bytes system_config_ = test::system_config();
  std::unique_ptr<Record> root_;
  std::vector<std::unique_ptr<Record>> guests_;
};

}  // namespace tarvex::devsim::testing

#endif  // TARVEX_DEVSIM_TESTING_DRIVER_BENCH_H_
