// Builders of the sample files every test and the demo feed to the programs:
// system and domain configurations, a firmware image and a plain binary
// image. Each takes a small options struct whose defaults describe a valid,
// self-consistent partitioning (the root owns CPUs 0-7, a guest takes CPU 1
// and one 16 MiB region), so a test changes only the field it is about.
//
// Pass-through tables (3, 4, 5, 7, 8 and the PCI devices) are filled with a
// deterministic byte pattern so that a test can check they travel unchanged.
#ifndef TARVEX_TESTS_SUPPORT_SAMPLES_H_
#define TARVEX_TESTS_SUPPORT_SAMPLES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvex::test {

using Bytes = std::vector<uint8_t>;

// Region flag value that passes the Linux usable-region test (0xBF -> 0x0F).
inline constexpr uint64_t kUsableRegionFlags = 0x0F;

struct SampleRegion {
  uint64_t host_start = 0x80000000;
  uint64_t guest_start = 0x40000000;
  uint64_t size = 0x1000000;
  uint64_t flags = kUsableRegionFlags;
};

struct DomainOptions {
  std::string signature = "DOMAIN";  // first 6 bytes used, zero padded
  std::string name = "guest0";       // up to 32 bytes, zero padded
  uint32_t id = 0;
  uint32_t flags = 0;
  Bytes cpu_set = {0x02};            // table 1, its length is cpu_set_size
  std::vector<SampleRegion> regions = {SampleRegion{}};
  // Entry counts of the pass-through tables 3, 4, 5, 6 (PCI), 7, 8.
  uint32_t table3_count = 0;
  uint32_t table4_count = 0;
  uint32_t table5_count = 0;
  uint32_t pci_device_count = 0;
  uint32_t table7_count = 0;
  uint32_t table8_count = 0;
  uint64_t loader_address = 0;
};

// A domain configuration file: 132-byte fixed part, then tables 1..8.
Bytes domain_config(const DomainOptions& options = {});

// Defaults of the root domain descriptor a system configuration embeds:
// named "root", CPUs 0-7, one 1 GiB region at 0.
DomainOptions root_domain_options();

struct SystemOptions {
  std::string signature = "JHSYST";
  uint16_t revision = 13;
  uint64_t hypervisor_memory_size = 0x400000;  // 4 MiB
  DomainOptions root = root_domain_options();
};

// A system configuration file: 528-byte fixed part (root descriptor at
// 396), then the root domain's tables.
Bytes system_config(const SystemOptions& options = {});

struct FirmwareOptions {
  std::string signature = "QLTARVEX";
  uint64_t base_size = 0x100000;
  uint64_t per_cpu_size = 0x4000;
  uint32_t cpu_count = 0xDEADBEEF;  // what the file holds; the daemon overwrites it
  std::size_t total_size = 4096;    // header plus pattern padding; may be < 52
};

// A firmware image: header (signature, base_size, per_cpu_size, cpu_count
// at 48) followed by pattern bytes up to total_size.
Bytes firmware_image(const FirmwareOptions& options = {});

// `size` bytes of a deterministic pattern derived from `seed`.
Bytes binary_image(std::size_t size, uint8_t seed = 1);

// A name as a 32-byte zero-padded field (longer text is cut at 32 bytes).
std::array<uint8_t, 32> name_field(const std::string& name);

// Writes the bytes to `path` (created or truncated).
void write_bytes(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_SAMPLES_H_
