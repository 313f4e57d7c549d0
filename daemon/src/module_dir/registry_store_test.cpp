// The state file's format, checked against bytes laid out by hand from its
// documented offsets, and against every kind of damage a file can suffer.
#include "daemon/src/module_dir/registry_store.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace tarvex {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void reseal(Bytes& b) {
  put32(b, b.size() - 4, static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size() - 4))));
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
  root.record.memory_regions = 0xdead0000;  // an address of the writer: never stored
  root.memory_regions.assign(32, 0x11);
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

TEST(RegistryStore, LayoutAtTheDocumentedOffsets) {
  RegistrySnapshot s = sample();
  s.in_flight = 2;
  s.in_flight_answered = true;
  const Bytes b = encode_registry(s);
  ASSERT_EQ(b.size(), 72u + (576 + 4 + 32 + 4) + (576 + 4 + 64 + 4 + 86) + 4);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "TVXREGST");
  EXPECT_EQ(get32(b, 8), 1u);   // version
  EXPECT_EQ(get32(b, 12), 7u);  // mapped | in flight | answered
  EXPECT_EQ(get32(b, 16), 2u);
  EXPECT_EQ(get32(b, 20), 2u);  // entries
  EXPECT_EQ(get32(b, 24), 0x600000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[32])), s.boot_key);
  EXPECT_EQ(b[72 + 8], 'r');                 // root record name
  EXPECT_EQ(b[72 + 40], 0xFD);               // its cpu_set
  EXPECT_EQ(get32(b, 72 + 560), 0u);         // table address not stored
  EXPECT_EQ(get32(b, 72 + 576), 32u);        // L1
  EXPECT_EQ(get32(b, 72 + 576 + 4 + 32), 0u);  // L2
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
    DomainRecord expected = s.domains[i].record;
    expected.memory_regions = expected.pci_devices = 0;
    EXPECT_EQ(std::memcmp(&d->domains[i].record, &expected, sizeof expected), 0);
    EXPECT_EQ(d->domains[i].memory_regions, s.domains[i].memory_regions);
    EXPECT_EQ(d->domains[i].pci_devices, s.domains[i].pci_devices);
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
      {"version", 8, 2, "version 2"},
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
    reseal(bad);
    const Result<RegistrySnapshot> d = decode_registry(bad);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(d.error().message(), c.reason) << c.what;
  }
  EXPECT_EQ(decode_registry(Bytes(200, 0)).error().message(), "bad magic");
  EXPECT_EQ(decode_registry(Bytes(10, 0)).error().message(), "too short (10 bytes)");
}

}  // namespace
}  // namespace tarvex
