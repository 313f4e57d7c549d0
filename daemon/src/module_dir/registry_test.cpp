// The registry on its own: record building from a descriptor, the table
// copies in HASHMAP, id choice and lookups. No driver involved.
#include "daemon/src/module_dir/registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "daemon/src/lib/config_layout.h"
#include "tests/support/samples.h"

namespace tarvex {
namespace {

using test::DomainOptions;

// Every test works on the registry's shared globals: the domains list, root_domain and HASHMAP's
// map. The fixture's add and TearDown keep ids and keys from leaking from one test into the next.
class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Without this, a leftover entry would shift the ids the next test expects, which start at 1,
    // and leave stray keys in the map.
    domains.clear();
    root_domain.reset();
    HASHMAP.map.clear();
  }

  std::shared_ptr<DomainEntry> add(const DomainOptions& options) {
    // Pushing onto domains is what marks the id as taken, so consecutive adds get consecutive free
    // ids.
    auto bytes = test::domain_config(options);
    auto entry = domain_create(bytes, kFirstGuestId);
    domains.push_back(entry);
    return entry;
  }

  static bool has_key(const std::string& key) { return HASHMAP.map.count(key) != 0; }
};

TEST_F(RegistryTest, RecordCopiesNameCpuSetCountsAndTables) {
  DomainOptions o;
  // With no terminator, the record keeps the first 31 bytes and zeroes the last one.
  o.name = std::string(32, 'n');  // all 32 bytes used
  // The descriptor gives 600 bytes against the record's 512, so the copy stops at byte 511.
  o.cpu_set.assign(600, 0xAB);    // more than the record's 512 bytes
  o.regions.resize(2);
  o.regions[1].guest_start = 0x1234;
  o.table3_count = 1;
  o.table4_count = 2;
  o.pci_device_count = 2;
  const test::Bytes bytes = test::domain_config(o);
  const auto tables = config::domain_tables(bytes);

  auto entry = domain_create(bytes, kFirstGuestId);
  const DomainRecord& r = entry->record;
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.name), 31), std::string(31, 'n'));
  EXPECT_EQ(r.name[31], 0);
  EXPECT_EQ(r.cpu_set[511], 0xAB);
  EXPECT_EQ(r.memory_region_count, 2u);
  EXPECT_EQ(r.pci_device_count, 2u);

  const auto& regions = *entry->memory_regions;
  ASSERT_EQ(regions.size(), 64u);
  // The record points at the registry's own copy, which the next line checks against the
  // descriptor.
  EXPECT_EQ(r.memory_regions, address_of(regions.data()));
  EXPECT_TRUE(std::equal(regions.begin(), regions.end(), bytes.begin() + tables.memory_regions));
  const auto& pci = *entry->pci_devices;
  ASSERT_EQ(pci.size(), 2 * config::kPciDeviceSize);
  EXPECT_EQ(r.pci_devices, address_of(pci.data()));
  EXPECT_TRUE(std::equal(pci.begin(), pci.end(), bytes.begin() + tables.pci_devices));

  // Keys are "<id>_<table>", and the map holds the same vector as the entry, compared here by
  // pointer.
  EXPECT_EQ(HASHMAP.map.at("1_memory_regions"), entry->memory_regions);
  EXPECT_EQ(HASHMAP.map.at("1_pci_devices"), entry->pci_devices);
}

TEST_F(RegistryTest, ShortCpuSetLeavesTheRestZeroAndNoPciKeyWithoutDevices) {
  DomainOptions o;
  o.cpu_set = {0x06};
  auto entry = domain_create(test::domain_config(o), kFirstGuestId);
  EXPECT_EQ(entry->record.cpu_set[0], 0x06);
  EXPECT_TRUE(std::all_of(entry->record.cpu_set + 1, entry->record.cpu_set + kCpuSetBytes,
                          [](uint8_t b) { return b == 0; }));
  // With no devices there is no table, so the address stays 0 and no key is made.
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
  // Deleting a frees id 1, which the next add takes again; the add after that gets 3 because b
  // still holds 2.
  domain_delete(a);
  EXPECT_EQ(add(o)->record.id, 1u);
  EXPECT_EQ(add(o)->record.id, 3u);
  // The root descriptor starts at 0 and takes it while it is free.
  EXPECT_EQ(domain_create(test::domain_config(o), kRootDomainId)->record.id, 0u);
}

TEST_F(RegistryTest, DeleteDropsKeysRecordAndRootButKeepsOthers) {
  DomainOptions o;
  o.pci_device_count = 1;
  auto root = domain_create(test::domain_config(o), kRootDomainId);
  domains.push_back(root);
  root_domain = root;
  auto guest = add(o);

  domain_delete(guest);
  EXPECT_FALSE(has_key("1_memory_regions"));
  EXPECT_FALSE(has_key("1_pci_devices"));
  EXPECT_TRUE(has_key("0_memory_regions"));
  ASSERT_EQ(domains.size(), 1u);

  // The argument is an element of the very list it is removed from, and the root must still be
  // removed.
  domain_delete(domains.front());  // a reference into the list itself
  EXPECT_TRUE(domains.empty());
  EXPECT_EQ(root_domain, nullptr);
  EXPECT_TRUE(HASHMAP.map.empty());
}

TEST_F(RegistryTest, FindByIdByNameAndMismatch) {
  DomainOptions o;
  o.name = "alpha";
  auto alpha = add(o);
  o.name = "beta";
  auto beta = add(o);
  // This one gets id 3 and is also named beta, so a lookup by name returns beta (id 2), which
  // comes first.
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
  // An id of -1 means a lookup by name. Any other id decides alone, so 5 finds nothing even though
  // alpha exists.
  for (const Case& c : cases) {
    EXPECT_EQ(find_domain({c.id, test::name_field(c.name)}), c.expected)
        << "id " << c.id << " name " << c.name;
  }
}

TEST_F(RegistryTest, ThirtyTwoByteNameCannotBeFoundByName) {
  DomainOptions o;
  o.name = std::string(32, 'x');
  add(o);
  // The stored name is cut to 31 bytes, so a query with the full 32 bytes never matches.
  EXPECT_EQ(find_domain({-1, test::name_field(o.name)}), nullptr);
  EXPECT_NE(find_domain({-1, test::name_field(std::string(31, 'x'))}), nullptr);
}

TEST_F(RegistryTest, RecordKeepsItsTablesWhenItsKeyIsReplaced) {
  // A second root built while a first one is still held: both use id 0.
  DomainOptions o;
  auto first = domain_create(test::domain_config(o), kRootDomainId);
  auto second = domain_create(test::domain_config(o), kRootDomainId);
  // The second create takes over key 0, yet the first entry still owns its vector, so its record's
  // address stays valid.
  EXPECT_EQ(HASHMAP.map.at("0_memory_regions"), second->memory_regions);
  ASSERT_EQ(first->memory_regions->size(), 32u);
  EXPECT_EQ(first->record.memory_regions, address_of(first->memory_regions->data()));
}

}  // namespace
}  // namespace tarvex
