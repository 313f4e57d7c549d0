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
#include "wire/tarvex_wire.h"

namespace tarvex::devsim::testing {

using test::Bytes;

inline constexpr unsigned long kEnable = TARVEX_REQ_ENABLE;
inline constexpr unsigned long kDisable = TARVEX_REQ_DISABLE;
inline constexpr unsigned long kMemMap = TARVEX_REQ_MEM_MAP;
inline constexpr unsigned long kMemUnmap = TARVEX_REQ_MEM_UNMAP;
inline constexpr unsigned long kCreate = TARVEX_REQ_CREATE;
inline constexpr unsigned long kLoad = TARVEX_REQ_LOAD;
inline constexpr unsigned long kStart = TARVEX_REQ_START;
inline constexpr unsigned long kDestroy = TARVEX_REQ_DESTROY;
inline constexpr unsigned long kReadCpuInfo = TARVEX_REQ_READ_CPU_INFO;
inline constexpr unsigned long kPciAdd = TARVEX_REQ_PCI_ADD;
inline constexpr unsigned long kPciRemove = TARVEX_REQ_PCI_REMOVE;
inline constexpr unsigned long kGetInfo = TARVEX_REQ_GET_INFO;
inline constexpr unsigned long kDebug = TARVEX_REQ_DEBUG;

// The 576-byte registry record with its own copy of the region table, as
// the daemon keeps one per domain.
struct Record {
  alignas(8) std::array<std::uint8_t, TARVEX_RECORD_SIZE> bytes{};
  Bytes regions;
  // Built from a domain descriptor at `at` in `config`, with `id`.
  Record(const Bytes& config, std::size_t at, std::uint32_t id);
  std::uint64_t address() const { return reinterpret_cast<std::uint64_t>(bytes.data()); }
  std::uint64_t cpu_set_address() const { return address() + TARVEX_RECORD_CPU_SET; }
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
  // mem_map and fill the mapping as the daemon does (firmware with the
  // online CPU count, configuration at N); 0 or the first failing result.
  // The mapping stays until TearDown: `mem_`, the configuration at
  // `mem_ + config_at_`.
  int place(const Bytes& config, const Placement& placement);
  // place, then enable with a root record built from `config`; the first
  // failing result, or the enable result.
  int enable(const Bytes& config, const Placement& placement);
  int enable() { return enable(system_config_, Placement{}); }
  // The enable request for the configuration at `config` and the root's
  // record `root_`.
  int request_enable(const std::uint8_t* config);
  // A guest from `config` with `id` written into it; the create result.
  int create(Bytes& config, std::uint32_t id);
  int load(std::uint32_t id, const Bytes& image, std::uint64_t target);
  int by_id(unsigned long cmd, std::uint32_t id);
  int destroy(std::uint32_t id);

  test::Sandbox sandbox_;
  int fd_ = -1;
  std::uint8_t* mem_ = nullptr;
  std::size_t mem_size_ = 0;
  std::uint64_t config_at_ = 0;
  Bytes system_config_ = test::system_config();
  std::unique_ptr<Record> root_;
  std::vector<std::unique_ptr<Record>> guests_;
};

}  // namespace tarvex::devsim::testing

#endif  // TARVEX_DEVSIM_TESTING_DRIVER_BENCH_H_
