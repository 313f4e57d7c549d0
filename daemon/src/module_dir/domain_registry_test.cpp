// The registry on its own: record building from a descriptor, the table
// copies in HASHMAP, id choice, registration and lookups, and the reset
// the device tests rely on. No driver involved.
#include "daemon/src/module_dir/domain_registry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/unique_fd.h"
#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

using test::DomainOptions;

class RegistryTest : public ::testing::Test {
 protected:
  // Creates the record with ids searched from 1 and registers it at once, so the next add sees
  // that id as taken.
  std::shared_ptr<DomainEntry> add(const DomainOptions& options) {
    auto bytes = test::domain_config(options);
    auto entry = registry_.domain_create(bytes, kFirstGuestId);
    registry_.append(entry);
    return entry;
  }

  // hashmap() returns a copy, so each check sees the map as it stands at that call.
  bool has_key(const std::string& key) const { return registry_.hashmap().contains(key); }

  DomainRegistry registry_;
};

TEST_F(RegistryTest, RecordCopiesNameCpuSetCountsAndTables) {
  DomainOptions o;
  // A 32-byte name leaves no room for a terminator; the test expects the record to keep the first
  // 31 bytes and a zero last byte.
  o.name = std::string(32, 'n');  // all 32 bytes used
  // The test expects byte 511 to carry the value, so an oversized cpu_set is cut at the record's
  // size rather than refused.
  o.cpu_set.assign(600, 0xAB);    // more than the record's 512 bytes
  o.regions.resize(2);
  o.regions[1].guest_start = 0x1234;
  o.table3_count = 1;
  o.table4_count = 2;
  o.pci_device_count = 2;
  const test::Bytes bytes = test::domain_config(o);
  const auto tables = config::domain_tables(bytes);

  auto entry = registry_.domain_create(bytes, kFirstGuestId);
  const DomainRecord& r = entry->record;
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.name), 31), std::string(31, 'n'));
  EXPECT_EQ(r.name[31], 0);
  EXPECT_EQ(r.cpu_set[511], 0xAB);
  EXPECT_EQ(r.memory_region_count, 2u);
  EXPECT_EQ(r.pci_device_count, 2u);

  const auto& regions = *entry->memory_regions;
  // Two regions give 64 bytes, so one region entry is 32 bytes; the single default region later
  // gives 32.
  ASSERT_EQ(regions.size(), 64u);
  // The record points at the entry's own copy, not into the descriptor bytes, so the address stays
  // valid after the descriptor buffer goes.
  EXPECT_EQ(r.memory_regions, address_of(regions.data()));
  EXPECT_TRUE(std::equal(regions.begin(), regions.end(), bytes.begin() + tables.memory_regions));
  const auto& pci = *entry->pci_devices;
  ASSERT_EQ(pci.size(), 2 * config::kPciDeviceSize);
  EXPECT_EQ(r.pci_devices, address_of(pci.data()));
  EXPECT_TRUE(std::equal(pci.begin(), pci.end(), bytes.begin() + tables.pci_devices));

  // EXPECT_EQ on shared pointers compares the pointers, so this proves the map and the entry share
  // one vector.
  EXPECT_EQ(registry_.hashmap().at("1_memory_regions"), entry->memory_regions);
  EXPECT_EQ(registry_.hashmap().at("1_pci_devices"), entry->pci_devices);
}

TEST_F(RegistryTest, ShortCpuSetLeavesTheRestZeroAndNoPciKeyWithoutDevices) {
  DomainOptions o;
  o.cpu_set = {0x06};
  auto entry = registry_.domain_create(test::domain_config(o), kFirstGuestId);
  EXPECT_EQ(entry->record.cpu_set[0], 0x06);
  EXPECT_TRUE(std::all_of(entry->record.cpu_set + 1, entry->record.cpu_set + kCpuSetBytes,
                          [](uint8_t b) { return b == 0; }));
  // Without PCI devices the record's PCI address is 0 and no PCI key is stored at all.
  EXPECT_EQ(entry->record.pci_devices, 0u);
  EXPECT_TRUE(has_key("1_memory_regions"));
  EXPECT_FALSE(has_key("1_pci_devices"));
}

TEST_F(RegistryTest, IdsAreTheSmallestFreeAndGuestsNeverTakeZero) {
  DomainOptions o;
  auto a = add(o);
  auto b = add(o);
  EXPECT_EQ(a->record.id, 1u);
  EXPECT_EQ(b->record.id, 2u);
  // With ids 1 and 2 taken, deleting 1 makes it the smallest free id again; the next add then
  // finds 1 and 2 taken and gets 3.
  registry_.domain_delete(a);
  EXPECT_EQ(add(o)->record.id, 1u);
  EXPECT_EQ(add(o)->record.id, 3u);
  // The root descriptor starts at 0 and takes it while it is free.
  EXPECT_EQ(registry_.domain_create(test::domain_config(o), kRootDomainId)->record.id, 0u);
}

TEST_F(RegistryTest, DeleteDropsKeysRecordAndRootButKeepsOthers) {
  DomainOptions o;
  o.pci_device_count = 1;
  // Searching from id 0 gives the root its id, and append makes it root_domain.
  auto root = registry_.domain_create(test::domain_config(o), kRootDomainId);
  registry_.append(root);
  EXPECT_EQ(registry_.root_domain(), root);
  auto guest = add(o);

  // Only the keys with the guest's id prefix go; the root's "0_" keys stay.
  registry_.domain_delete(guest);
  EXPECT_FALSE(has_key("1_memory_regions"));
  EXPECT_FALSE(has_key("1_pci_devices"));
  EXPECT_TRUE(has_key("0_memory_regions"));
  ASSERT_EQ(registry_.domains().size(), 1u);

  // The argument refers to the element the removal erases, so domain_delete must finish using it
  // before that point for the checks below to pass.
  registry_.domain_delete(registry_.domains().front());  // a reference into the list itself
  EXPECT_TRUE(registry_.domains().empty());
  EXPECT_EQ(registry_.root_domain(), nullptr);
  // The root had a PCI device too, so both of its keys must have gone for the map to be empty.
  EXPECT_TRUE(registry_.hashmap().empty());
}

TEST_F(RegistryTest, FindByIdByNameAndMismatch) {
  DomainOptions o;
  o.name = "alpha";
  auto alpha = add(o);
  o.name = "beta";
  auto beta = add(o);
  add(o);  // the same name again, later in the list

  struct Case {
    int32_t id;
    const char* name;
    std::shared_ptr<DomainEntry> expected;
  } cases[] = {
      {2, "", beta},          // id wins whatever the name
      {2, "alpha", beta},
      {-1, "beta", beta},     // first of that name
      {-1, "alpha", alpha},
      {1, "beta", alpha},
      {5, "alpha", nullptr},  // id not registered: the name is not looked at
      {-1, "gamma", nullptr},
  };
  // Only id -1 selects a lookup by name; any other id ignores the name, so id 5 with "alpha" gives
  // null although "alpha" is registered.
  for (const Case& c : cases) {
    EXPECT_EQ(registry_.find_domain({c.id, test::name_field(c.name)}), c.expected)
        << "id " << c.id << " name " << c.name;
  }
}

TEST_F(RegistryTest, ThirtyTwoByteNameCannotBeFoundByName) {
  DomainOptions o;
  o.name = std::string(32, 'x');
  add(o);
  // The stored name is 31 'x' bytes and a zero, so a query with all 32 bytes set does not match
  // while the 31-byte one does.
  EXPECT_EQ(registry_.find_domain({-1, test::name_field(o.name)}), nullptr);
  EXPECT_NE(registry_.find_domain({-1, test::name_field(std::string(31, 'x'))}), nullptr);
}

TEST_F(RegistryTest, RecordKeepsItsTablesWhenItsKeyIsReplaced) {
  // A second root built while a first one is still held: both use id 0.
  DomainOptions o;
  auto first = registry_.domain_create(test::domain_config(o), kRootDomainId);
  // Neither root is registered, so both get id 0, and the second replaces the map's "0_" keys.
  auto second = registry_.domain_create(test::domain_config(o), kRootDomainId);
  EXPECT_EQ(registry_.hashmap().at("0_memory_regions"), second->memory_regions);
  ASSERT_EQ(first->memory_regions->size(), 32u);
  // The first record still points at its own copy, which its entry keeps alive after the map let
  // go of it.
  EXPECT_EQ(first->record.memory_regions, address_of(first->memory_regions->data()));
}

TEST_F(RegistryTest, RestoredRootGoesFirstAndAppendedRootLast) {
  DomainOptions o;
  auto guest = registry_.domain_create(test::domain_config(o), kFirstGuestId);
  auto root = registry_.domain_create(test::domain_config(o), kRootDomainId);
  registry_.append_restored(guest);
  // append_restored puts the root in front of the guest although it came second.
  registry_.append_restored(root);
  EXPECT_EQ(registry_.domains(), (DomainList{root, guest}));
  EXPECT_EQ(registry_.root_domain(), root);
  EXPECT_EQ(registry_.root_cpu_set_address(), address_of(root->record.cpu_set));

  // A plain append keeps call order, so a root enabled after a guest comes last.
  DomainRegistry enabled_later;
  enabled_later.append(guest);
  enabled_later.append(root);
  EXPECT_EQ(enabled_later.domains(), (DomainList{guest, root}));
  EXPECT_EQ(enabled_later.root_domain(), root);
}

TEST_F(RegistryTest, ResetForgetsRecordsTablesRootAndMapping) {
  test::TempDir dir;
  const std::string file = dir.file("hv");
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::ftruncate(fd.get(), 4096), 0);
  // A 4096-byte temporary file gives the registry a real mapping, so reset has one to unmap.
  registry_.set_tarvex_mem(HvMapping::map(fd.get(), 4096));
  ASSERT_EQ(registry_.tarvex_mem_size(), 4096u);
  registry_.set_driver_mapping_left(true);
  DomainOptions o;
  o.pci_device_count = 1;
  registry_.append(registry_.domain_create(test::domain_config(o), kRootDomainId));
  add(o);

  registry_.reset();
  EXPECT_TRUE(registry_.domains().empty());
  EXPECT_TRUE(registry_.hashmap().empty());
  EXPECT_EQ(registry_.root_domain(), nullptr);
  EXPECT_EQ(registry_.root_cpu_set_address(), 0u);
  EXPECT_EQ(registry_.tarvex_mem(), nullptr);
  EXPECT_EQ(registry_.tarvex_mem_size(), 0u);
  EXPECT_FALSE(registry_.driver_mapping_left());
  // Ids start over as in a fresh daemon.
  EXPECT_EQ(add(o)->record.id, 1u);
}

}  // namespace
}  // namespace tarvex
