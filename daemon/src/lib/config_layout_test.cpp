// The configuration layouts against the file formats. Every number on the
// right is typed in from the formats' field tables, never derived from
// another constant, so an edited or swapped constant fails here even when
// the code that reads with it stays self-consistent.
#include "daemon/src/lib/config_layout.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/src/lib/config_fields.h"
#include "tests/support/layout_pins.h"

namespace tarvex::config {
namespace {

using test::expect_layout_pins;

TEST(ConfigLayoutTest, DomainFixedPartMatchesTheFormat) {
  expect_layout_pins({
      {"fixed part size", kDomainFixedSize, 132},
      {"signature length", kSignatureLen, 6},
      {"name offset", kNameOffset, 8},
      {"name length", kNameLen, 32},
      {"id offset", kIdOffset, 40},
      {"flags offset", kFlagsOffset, 44},
      {"cpu_set_size offset", kCpuSetSizeOffset, 48},
      {"memory_region_count offset", kMemoryRegionCountOffset, 52},
      {"table 3 count offset", kTable3CountOffset, 56},
      {"table 4 count offset", kTable4CountOffset, 60},
      {"table 5 count offset", kTable5CountOffset, 64},
      {"pci_device_count offset", kPciDeviceCountOffset, 68},
      {"table 7 count offset", kTable7CountOffset, 72},
      {"table 8 count offset", kTable8CountOffset, 76},
      {"unread u32 offset", kReservedU32Offset, 80},
      {"loader_address offset", kLoaderAddressOffset, 84},
      {"unread tail offset", kTailOffset, 92},
      {"unread tail length", kTailLen, 40},
  });
  EXPECT_EQ(std::string(kDomainSignature), "DOMAIN");
}

TEST(ConfigLayoutTest, TableEntriesMatchTheFormat) {
  expect_layout_pins({
      {"memory region entry", kMemoryRegionSize, 32},
      {"table 3 entry", kTable3EntrySize, 12},
      {"table 4 entry", kTable4EntrySize, 32},
      {"table 5 entry", kTable5EntrySize, 4},
      {"PCI device entry", kPciDeviceSize, 86},
      {"table 7 entry", kTable7EntrySize, 8},
      {"table 8 entry", kTable8EntrySize, 4},
      {"region host_start", kRegionHostStart, 0},
      {"region guest_start", kRegionGuestStart, 8},
      {"region size", kRegionSize, 16},
      {"region flags", kRegionFlags, 24},
  });
  // Tables 3..8 in file order, as DomainFields::table_counts holds them.
  EXPECT_EQ(kTableEntrySizes, (std::array<std::size_t, 6>{12, 32, 4, 86, 8, 4}));
}

TEST(ConfigLayoutTest, SystemFixedPartMatchesTheFormat) {
  expect_layout_pins({
      {"fixed part size", kSystemFixedSize, 528},
      {"revision offset", kRevisionOffset, 6},
      {"unread bytes from 8", kSystemBytes8Offset, 8},
      {"unread bytes from 8, length", std::tuple_size_v<decltype(SystemFields::bytes_8)>, 20},
      {"hypervisor memory size offset", kHypervisorMemSizeOffset, 28},
      {"unread bytes from 36", kSystemBytes36Offset, 36},
      {"unread bytes from 36, length", std::tuple_size_v<decltype(SystemFields::bytes_36)>, 360},
      {"root descriptor offset", kRootDomainOffset, 396},
  });
  EXPECT_EQ(std::string(kSystemSignature), "JHSYST");
  EXPECT_EQ(kRevision, 13);
}

// A fixed part with distinct counts at the format's offsets: each count
// must scale its own table, so a count read from its neighbour's offset
// or multiplied by its neighbour's entry size moves the offsets.
std::vector<uint8_t> fixed_part_with_counts() {
  std::vector<uint8_t> fixed(132, 0);
  const uint32_t counts[8] = {8, 2, 1, 2, 0, 3, 5, 7};  // at 48, 52, ..., 76
  for (int i = 0; i < 8; ++i) fixed[48 + 4 * i] = static_cast<uint8_t>(counts[i]);
  return fixed;
}

TEST(ConfigLayoutTest, TableOffsetsFollowTheCounts) {
  const DomainTables t = domain_tables(fixed_part_with_counts());
  EXPECT_EQ(t.cpu_set, 132u);
  EXPECT_EQ(t.memory_regions, 140u);                    // 132 + 8
  EXPECT_EQ(t.pci_devices, 280u);                       // + 2*32 + 1*12 + 2*32 + 0*4
  EXPECT_EQ(t.end, 280u + 3 * 86 + 5 * 8 + 7 * 4);      // + PCI, tables 7 and 8
}

TEST(ConfigLayoutTest, SystemSizeCountsTheRootDescriptorsTables) {
  std::vector<uint8_t> system(528, 0);
  const std::vector<uint8_t> root = fixed_part_with_counts();
  std::copy(root.begin(), root.end(), system.begin() + 396);
  EXPECT_EQ(system_config_size(system), 528u + 8 + 2 * 32 + 1 * 12 + 2 * 32 + 3 * 86 + 5 * 8 + 7 * 4);
  // The arithmetic is unsigned 32-bit: a huge count wraps, as the format says.
  system[396 + 52 + 3] = 0x08;  // memory_region_count 0x08000002: 32 * 2^27 wraps to 0
  EXPECT_EQ(system_config_size(system), 528u + 8 + 2 * 32 + 1 * 12 + 2 * 32 + 3 * 86 + 5 * 8 + 7 * 4);
}

}  // namespace
}  // namespace tarvex::config
