// The state file's format, checked against bytes laid out by hand from its
// documented offsets, and against every kind of damage a file can suffer.
#include "daemon/src/module_dir/registry_store.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "tests/support/registry_file_bytes.h"
#include "tests/support/samples.h"

namespace tarvex {
namespace {

using Bytes = std::vector<uint8_t>;
using test::reseal_registry;

void put32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The root's system configuration: one memory region, two PCI devices.
Bytes root_config() {
  test::SystemOptions options;
  options.root.pci_device_count = 2;
  return test::system_config(options);
}

RegistrySnapshot sample() {
  RegistrySnapshot s;
  s.boot_key = "6a1d2f0e-1111-2222-3333-444455556666";
  s.hv_mem_size = 0x600000;
  StoredDomain root;
  root.record.id = 0;
  std::memcpy(root.record.name, "root", 4);
  root.record.cpu_set[0] = 0xFD;
  root.record.memory_region_count = 1;
  root.record.pci_device_count = 2;
  root.record.memory_regions = 0xdead0000;  // an address of the writer: never stored
  root.memory_regions.assign(32, 0x11);
  root.pci_devices.assign(2 * 86, 0x44);
  root.system_config = root_config();
  StoredDomain guest;
  guest.record.id = 1;
  std::memcpy(guest.record.name, "vm1", 3);
  guest.record.memory_region_count = 2;
  guest.record.pci_device_count = 1;
  guest.memory_regions.assign(64, 0x22);
  guest.pci_devices.assign(86, 0x33);
  s.domains = {root, guest};
  return s;
}

// Read back as written, except the writer's table addresses.
void expect_same_record_and_tables(const StoredDomain& read, const StoredDomain& written) {
  DomainRecord expected = written.record;
  expected.memory_regions = expected.pci_devices = 0;
  EXPECT_EQ(std::memcmp(&read.record, &expected, sizeof expected), 0);
  EXPECT_EQ(read.memory_regions, written.memory_regions);
  EXPECT_EQ(read.pci_devices, written.pci_devices);
}

TEST(RegistryStore, LayoutAtTheDocumentedOffsets) {
  RegistrySnapshot s = sample();
  s.in_flight = 2;
  s.in_flight_answered = true;
  const Bytes b = encode_registry(s);
  const std::size_t config_size = s.domains[0].system_config.size();
  const std::size_t root_entry = 576 + 4 + 32 + 4 + 172 + 4 + config_size;
  ASSERT_EQ(b.size(), 72u + root_entry + (576 + 4 + 64 + 4 + 86 + 4) + 4);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "TVXREGST");
  EXPECT_EQ(get32(b, 8), 2u);   // version
  EXPECT_EQ(get32(b, 12), 7u);  // mapped | in flight | answered
  EXPECT_EQ(get32(b, 16), 2u);
  EXPECT_EQ(get32(b, 20), 2u);  // entries
  EXPECT_EQ(get32(b, 24), 0x600000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[32])), s.boot_key);
  EXPECT_EQ(b[72 + 8], 'r');                 // root record name
  EXPECT_EQ(b[72 + 40], 0xFD);               // its cpu_set
  EXPECT_EQ(get32(b, 72 + 560), 0u);         // table address not stored
  EXPECT_EQ(get32(b, 72 + 576), 32u);        // L1
  EXPECT_EQ(get32(b, 72 + 576 + 4 + 32), 172u);  // L2
  const std::size_t l3 = 72 + 576 + 4 + 32 + 4 + 172;
  EXPECT_EQ(get32(b, l3), config_size);
  EXPECT_EQ(Bytes(b.begin() + l3 + 4, b.begin() + l3 + 4 + config_size), s.domains[0].system_config);
  EXPECT_EQ(get32(b, 72 + root_entry + 576 + 4 + 64 + 4 + 86), 0u);  // the guest's L3
  EXPECT_EQ(get32(b, b.size() - 4), crc32(0, b.data(), static_cast<uInt>(b.size() - 4)));
}

TEST(RegistryStore, RoundTripKeepsEverythingButAddresses) {
  const RegistrySnapshot s = sample();
  const Result<RegistrySnapshot> d = decode_registry(encode_registry(s));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->boot_key, s.boot_key);
  EXPECT_EQ(d->hv_mem_size, s.hv_mem_size);
  EXPECT_FALSE(d->in_flight);
  EXPECT_FALSE(d->in_flight_answered);
  ASSERT_EQ(d->domains.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    expect_same_record_and_tables(d->domains[i], s.domains[i]);
    EXPECT_EQ(d->domains[i].system_config, s.domains[i].system_config);
  }
  RegistrySnapshot empty;
  const Result<RegistrySnapshot> e = decode_registry(encode_registry(empty));
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_FALSE(e->hv_mem_size);
  EXPECT_TRUE(e->domains.empty());
  // The answered mark goes with the in-flight mark, and only with it.
  for (const bool in_flight : {false, true}) {
    RegistrySnapshot marked = sample();
    if (in_flight) marked.in_flight = 2;
    marked.in_flight_answered = true;
    const Result<RegistrySnapshot> m = decode_registry(encode_registry(marked));
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->in_flight_answered, in_flight);
  }
}

// Every prefix of a good file is refused, and so is any single flipped bit.
TEST(RegistryStore, TruncatedOrFlippedFilesAreRefused) {
  const Bytes good = encode_registry(sample());
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(decode_registry(std::span(good).first(n)).ok()) << "prefix of " << n;
  for (std::size_t at = 0; at < good.size(); at += 7) {
    Bytes bad = good;
    bad[at] ^= 0x10;
    EXPECT_FALSE(decode_registry(bad).ok()) << "bit flipped at " << at;
  }
}

// Damage a checksum cannot see: fields that lie, with a valid checksum.
TEST(RegistryStore, ResealedLiesAreRefusedWithAReason) {
  const Bytes good = encode_registry(sample());
  struct Case {
    const char* what;
    std::size_t at;
    uint32_t value;
    const char* reason;
  } cases[] = {
      {"version", 8, 3, "version 3"},
      {"no version", 8, 0, "version 0"},
      {"flags", 12, 8, "unknown flags"},
      {"more entries", 20, 3, "entry 2 cut short"},
      {"fewer entries", 20, 1, "bytes behind the last entry"},
      {"table length", 72 + 576, 31, "entry 0: table does not match its count"},
      {"record count", 72 + 552, 5, "entry 0: table does not match its count"},
      {"huge count", 72 + 552, 0xFFFFFFFF, "entry 0: table does not match its count"},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    put32(bad, c.at, c.value);
    reseal_registry(bad);
    const Result<RegistrySnapshot> d = decode_registry(bad);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(d.error().message(), c.reason) << c.what;
  }
  EXPECT_EQ(decode_registry(Bytes(200, 0)).error().message(), "bad magic");
  EXPECT_EQ(decode_registry(Bytes(10, 0)).error().message(), "too short (10 bytes)");
}

// The file an earlier daemon wrote: the same registry, the root without a
// system configuration.
TEST(RegistryStore, Version1FileIsReadWithoutASystemConfiguration) {
  const RegistrySnapshot s = sample();
  const Bytes old = test::registry_as_version_1(encode_registry(s));
  ASSERT_EQ(old.size(), 72u + (576 + 4 + 32 + 4 + 172) + (576 + 4 + 64 + 4 + 86) + 4);
  const Result<RegistrySnapshot> d = decode_registry(old);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->hv_mem_size, s.hv_mem_size);
  ASSERT_EQ(d->domains.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    expect_same_record_and_tables(d->domains[i], s.domains[i]);
    EXPECT_TRUE(d->domains[i].system_config.empty());
  }
}

// A stored system configuration is held to Enable's checks, to its own size
// and to its record; every lie here has a valid checksum.
TEST(RegistryStore, SystemConfigurationThatCannotBeTheEnablesIsRefused) {
  constexpr std::size_t kRootL3 = 72 + 576 + 4 + 32 + 4 + 172;
  const Bytes good = encode_registry(sample());
  const uint32_t size = get32(good, kRootL3);
  const char* const not_whole = "entry 0: not a whole system configuration";
  struct FileCase {
    const char* what;
    std::function<void(Bytes&)> lie;
    const char* reason;
  } file_cases[] = {
      {"signature", [](Bytes& b) { b[kRootL3 + 4 + 5] = 'X'; }, not_whole},
      {"revision", [](Bytes& b) { b[kRootL3 + 4 + 6] = 12; }, not_whole},
      {"shorter than its tables", [&](Bytes& b) { put32(b, kRootL3, size - 1); }, not_whole},
      {"bytes behind it", [&](Bytes& b) { put32(b, kRootL3, size + 1); }, not_whole},
      {"length past the end", [](Bytes& b) { put32(b, kRootL3, 0xFFFFFFFF); }, "entry 0 cut short"},
  };
  for (const FileCase& c : file_cases) {
    Bytes bad = good;
    c.lie(bad);
    reseal_registry(bad);
    const Result<RegistrySnapshot> d = decode_registry(bad);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(d.error().message(), c.reason) << c.what;
  }
  struct SnapshotCase {
    const char* what;
    std::function<void(RegistrySnapshot&)> lie;
    const char* reason;
  } snapshot_cases[] = {
      {"on a guest", [](RegistrySnapshot& s) { s.domains[1].system_config = root_config(); },
       "entry 1: system configuration on a guest"},
      {"counts of another root",
       [](RegistrySnapshot& s) {
         s.domains[0].record.pci_device_count = 0;
         s.domains[0].pci_devices.clear();
       },
       "entry 0: system configuration does not match its record"},
  };
  for (const SnapshotCase& c : snapshot_cases) {
    RegistrySnapshot s = sample();
    c.lie(s);
    const Result<RegistrySnapshot> d = decode_registry(encode_registry(s));
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(d.error().message(), c.reason) << c.what;
  }
}

// The bound is the largest Enable body: a configuration of exactly 16 MiB
// is kept, one of 4 bytes more refused.
TEST(RegistryStore, SystemConfigurationIsBoundedByTheLargestEnableBody) {
  for (const uint32_t extra : {0u, 1u}) {
    test::SystemOptions options;
    options.root.cpu_set = {0xFF, 0, 0, 0};
    // 528 + 4 (CPU set) + 32 (one region) + 4 x entries of table 8.
    options.root.table8_count = ((16u << 20) - 564) / 4 + extra;
    RegistrySnapshot s = sample();
    s.domains[0].system_config = test::system_config(options);
    ASSERT_EQ(s.domains[0].system_config.size(), (16u << 20) + 4 * extra);
    s.domains[0].record.pci_device_count = 0;
    s.domains[0].pci_devices.clear();
    const Result<RegistrySnapshot> d = decode_registry(encode_registry(s));
    if (extra == 0) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->domains[0].system_config, s.domains[0].system_config);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), "entry 0: system configuration too large");
    }
  }
}

// What the driver can read of an Enable body is kept, not what follows it.
TEST(RegistryStore, StoredSystemConfigurationIsTheConfigurationAlone) {
  const Bytes config = root_config();
  Bytes body = config;
  body.resize(body.size() + 1000, 0xEE);
  EXPECT_EQ(stored_system_config(body), config);
  EXPECT_EQ(stored_system_config(config), config);
  EXPECT_TRUE(stored_system_config({}).empty());
}

}  // namespace
}  // namespace tarvex
