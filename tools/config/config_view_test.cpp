/*
 * Builds sample files with chosen options, reads them through read_view, and checks where each
 * table lands, the system fields, the root descriptor's offset, and the exact error text for files
 * that are too short or are not configurations.
 */
#include "tools/config/config_view.h"

#include <gtest/gtest.h>

#include "daemon/src/lib/le_bytes.h"
#include "tests/support/samples.h"

namespace tarvex::configtool {
namespace {

TEST(ConfigViewTest, DomainTablesSitWhereTheFormatPutsThem) {
  test::DomainOptions o;
  o.cpu_set = test::Bytes(8, 0);
  // The CPU set is compared byte for byte, so the 0x81 at byte 1 must come back unchanged.
  o.cpu_set[1] = 0x81;
  // Each region's fourth value reads back as flags and its first as host_start.
  o.regions = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  o.table3_count = 1;
  o.table4_count = 2;
  o.pci_device_count = 1;
  o.table8_count = 2;
  const test::Bytes file = test::domain_config(o);
  auto result = read_view(file);
  ASSERT_TRUE(std::holds_alternative<ConfigView>(result));
  const ConfigView& v = std::get<ConfigView>(result);
  EXPECT_EQ(v.kind, ConfigKind::Domain);
  EXPECT_FALSE(v.system);
  EXPECT_EQ(v.domain.cpu_set, o.cpu_set);
  ASSERT_EQ(v.domain.regions.size(), 2u);
  EXPECT_EQ(v.domain.regions[1].host_start, 5u);
  EXPECT_EQ(v.domain.regions[1].flags, 8u);
  // Regions at 140 and 172; the PCI table at 140 + 64 + 12 + 64 = 280.
  ASSERT_EQ(v.domain.tables[config::kTablePci].size(), 1u);
  // The one PCI entry is the 86 bytes from offset 280 to 366.
  EXPECT_EQ(v.domain.tables[config::kTablePci][0], test::Bytes(file.begin() + 280, file.begin() + 366));
  EXPECT_EQ(v.domain.tables[config::kTable8].size(), 2u);
  // The file ends exactly at its last table, so nothing is left over.
  EXPECT_TRUE(v.trailing.empty());
}

TEST(ConfigViewTest, SystemFieldsAndRootDescriptor) {
  test::SystemOptions o;
  o.hypervisor_memory_size = 0x12345678;
  o.root.name = "root";
  const test::Bytes file = test::system_config(o);
  auto result = read_view(file);
  ASSERT_TRUE(std::holds_alternative<ConfigView>(result));
  const ConfigView& v = std::get<ConfigView>(result);
  ASSERT_TRUE(v.system);
  EXPECT_EQ(v.system->revision, 13);
  EXPECT_EQ(v.system->hypervisor_memory_size, 0x12345678u);
  EXPECT_EQ(v.system->bytes_36[0], 36);  // the samples' pattern at byte 36
  EXPECT_EQ(v.domain.fields.name[0], 'r');
  // The default root domain's CPU set is a single 0xFF byte.
  EXPECT_EQ(v.domain.cpu_set, test::Bytes{0xFF});
  ASSERT_EQ(v.domain.regions.size(), 1u);
  EXPECT_EQ(v.domain.regions[0].size, 0x40000000u);
  // The root descriptor sits at 396, and domain fields such as the name are read from there.
  EXPECT_EQ(descriptor_offset(v), 396u);
}

TEST(ConfigViewTest, RefusesWhatItCannotReadWhole) {
  const test::Bytes dom = test::domain_config();
  const test::Bytes sys = test::system_config();
  test::Bytes huge_count = dom;
  // 0xFFFFFFFF entries of 86 bytes each; the expected size is computed in 64 bits, as locate does.
  store_le<uint32_t>(huge_count, 68, 0xFFFFFFFF);  // PCI devices far past the end
  // An empty file fails the signature test before any size test, and 527 bytes is one byte below
  // the 528-byte system fixed part.
  const struct {
    const char* what;
    test::Bytes file;
    std::string text;
  } cases[] = {
      {"empty", {}, "not a system or domain configuration: it does not start with \"JHSYST\" or \"DOMAIN\""},
      {"short domain", test::Bytes(dom.begin(), dom.begin() + 100),
       "domain configuration: file is 100 bytes, needs 132 for its fixed part"},
      {"short system", test::Bytes(sys.begin(), sys.begin() + 527),
       "system configuration: file is 527 bytes, needs 528 for its fixed part"},
      {"huge count", huge_count,
       "domain configuration: file is " + std::to_string(dom.size()) + " bytes, needs " +
           std::to_string(dom.size() + 86ull * 0xFFFFFFFF) + " for its tables"},
  };
  for (const auto& c : cases) {
    auto result = read_view(c.file);
    // Stops at the first case that yields a view, before std::get would be called on the wrong
    // alternative.
    ASSERT_TRUE(std::holds_alternative<ViewError>(result)) << c.what;
    EXPECT_EQ(std::get<ViewError>(result).text, c.text) << c.what;
  }
}

}  // namespace
}  // namespace tarvex::configtool
