/*
 * Builds sample configurations and overwrites bytes the builder leaves alone. It then checks that
 * the reader finds every field at its offset and measures the region table as the builder laid it
 * out. It also checks the size of the whole system body.
 */
#include "daemon/src/lib/config_fields.h"

#include <gtest/gtest.h>

#include "daemon/src/lib/le_bytes.h"
#include "tests/support/samples.h"

namespace tarvex::config {
namespace {

// Every field at its literal offset: the samples builder writes them from
// the format, the reader from the code's constants.
TEST(ConfigFieldsTest, DomainFieldsAtTheirOffsets) {
  test::DomainOptions o;
  o.name = "vm";
  o.id = 0x01020304;
  o.flags = 0x80000000;
  o.cpu_set = test::Bytes(8, 0);
  o.regions = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  o.table3_count = 1;
  o.table4_count = 2;
  o.table5_count = 3;
  o.pci_device_count = 4;
  o.table7_count = 5;
  o.table8_count = 6;
  o.loader_address = 0x1122334455667788;
  test::Bytes file = test::domain_config(o);
  // Offset 6 follows the six-byte signature, 80 is kReservedU32Offset, and 131 is the last tail
  // byte, tail[39] counted from kTailOffset 92.
  store_le<uint16_t>(file, 6, 0xBEEF);
  store_le<uint32_t>(file, 80, 0xCAFE);
  file[131] = 0x5A;

  const DomainFields f = read_domain_fields(file);
  EXPECT_EQ(std::string(f.signature.begin(), f.signature.end()), "DOMAIN");
  EXPECT_EQ(f.reserved_u16, 0xBEEF);
  EXPECT_EQ(f.name[0], 'v');
  EXPECT_EQ(f.name[2], 0);
  EXPECT_EQ(f.id, 0x01020304u);
  EXPECT_EQ(f.flags, 0x80000000u);
  EXPECT_EQ(f.cpu_set_size, 8u);
  EXPECT_EQ(f.memory_region_count, 2u);
  EXPECT_EQ(f.table_counts, (std::array<uint32_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(f.reserved_u32, 0xCAFEu);
  EXPECT_EQ(f.loader_address, 0x1122334455667788u);
  EXPECT_EQ(f.tail[39], 0x5A);
  // 132 fixed bytes, 8 cpu-set bytes and two 32-byte regions.
  EXPECT_EQ(memory_regions_end(f), 132u + 8 + 64);

  const auto regions = memory_regions(file);
  ASSERT_TRUE(regions);
  ASSERT_EQ(regions->size(), 2u);
  EXPECT_EQ((*regions)[1].host_start, 5u);
  EXPECT_EQ((*regions)[1].guest_start, 6u);
  EXPECT_EQ((*regions)[1].size, 7u);
  EXPECT_EQ((*regions)[1].flags, 8u);
  // One byte short of the 204 the table needs, so the table is refused rather than read past the
  // view.
  EXPECT_FALSE(memory_regions(std::span<const uint8_t>(file).first(132 + 8 + 63)));
}

TEST(ConfigFieldsTest, SystemFieldsAndSize) {
  test::SystemOptions o;
  o.hypervisor_memory_size = 0x0102030405060708;
  o.root.cpu_set = test::Bytes(8, 0xFF);
  o.root.regions.resize(3);
  o.root.table3_count = 1;
  o.root.table4_count = 2;
  o.root.pci_device_count = 1;
  o.root.table7_count = 2;
  const test::Bytes file = test::system_config(o);
  ASSERT_EQ(file.size(), 810u);
  EXPECT_EQ(system_config_size(file), 810u);
  const SystemFields s = read_system_fields(file);
  EXPECT_EQ(s.revision, 13);
  EXPECT_EQ(s.hypervisor_memory_size, 0x0102030405060708u);
  // 395 cut to a byte is 139; checking both ends of bytes_36 catches a read that is shifted by one
  // byte.
  EXPECT_EQ(s.bytes_36.front(), 36);
  EXPECT_EQ(s.bytes_36.back(), static_cast<uint8_t>(395));
  EXPECT_EQ(s.root.cpu_set_size, 8u);
  EXPECT_EQ(s.root.memory_region_count, 3u);
}

}  // namespace
}  // namespace tarvex::config
