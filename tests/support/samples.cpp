/*
 * Builds sample configuration and image files as little-endian fields at fixed offsets.
 * append_domain writes a domain descriptor's fixed part and then its tables. domain_config uses it
 * alone, and system_config uses it after its own header. Firmware and binary images fill space
 * with patterns derived from the offset or a seed, so a copy can be compared byte for byte.
 */
#include "tests/support/samples.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "daemon/src/lib/le_bytes.h"

namespace tarvex::test {

namespace {

// The formats' offsets and sizes written out here, not taken from the
// code's layout constants, so that a wrong constant fails a test.
constexpr std::size_t kDomainFixed = 132;
constexpr std::size_t kRegionEntry = 32;
constexpr std::size_t kRootDescriptorAt = 396;

void put_text(Bytes& out, std::size_t offset, const std::string& text, std::size_t width) {
  // Text longer than width is cut. Shorter text leaves the zeros already there.
  std::copy_n(text.begin(), std::min(text.size(), width), out.begin() + offset);
}

void append_pattern(Bytes& out, std::size_t count, uint8_t seed) {
  // Byte i is seed + 7i modulo 256, so seed 0x30 gives 30 37 3E 45.
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(seed + i * 7));
}

// Appends the 132-byte fixed part and the tables of one domain descriptor.
void append_domain(Bytes& out, const DomainOptions& o) {
  const std::size_t base = out.size();
  out.resize(base + kDomainFixed, 0);
  // The span is taken after the resize, which can move the buffer. It makes store_le's offsets
  // relative to this descriptor's start.
  std::span<uint8_t> fixed(out.data() + base, kDomainFixed);
  put_text(out, base, o.signature, 6);
  put_text(out, base + 8, o.name, 32);
  store_le<uint32_t>(fixed, 40, o.id);
  store_le<uint32_t>(fixed, 44, o.flags);
  // Taking the counts from the vectors keeps them equal to the entries appended below.
  store_le<uint32_t>(fixed, 48, static_cast<uint32_t>(o.cpu_set.size()));
  store_le<uint32_t>(fixed, 52, static_cast<uint32_t>(o.regions.size()));
  store_le<uint32_t>(fixed, 56, o.table3_count);
  store_le<uint32_t>(fixed, 60, o.table4_count);
  store_le<uint32_t>(fixed, 64, o.table5_count);
  store_le<uint32_t>(fixed, 68, o.pci_device_count);
  store_le<uint32_t>(fixed, 72, o.table7_count);
  store_le<uint32_t>(fixed, 76, o.table8_count);
  // Bytes 80 to 83 and 92 to 131 stay zero.
  store_le<uint64_t>(fixed, 84, o.loader_address);

  out.insert(out.end(), o.cpu_set.begin(), o.cpu_set.end());
  for (const SampleRegion& r : o.regions) {
    const std::size_t at = out.size();
    out.resize(at + kRegionEntry, 0);
    std::span<uint8_t> entry(out.data() + at, kRegionEntry);
    store_le<uint64_t>(entry, 0, r.host_start);
    store_le<uint64_t>(entry, 8, r.guest_start);
    store_le<uint64_t>(entry, 16, r.size);
    store_le<uint64_t>(entry, 24, r.flags);
  }
  // Entry sizes are 12, 32, 4, 86, 8 and 4 bytes per table, so two PCI devices take 172 bytes.
  append_pattern(out, 12 * o.table3_count, 0x30);
  append_pattern(out, 32 * o.table4_count, 0x40);
  append_pattern(out, 4 * o.table5_count, 0x50);
  append_pattern(out, 86 * o.pci_device_count, 0x60);
  append_pattern(out, 8 * o.table7_count, 0x70);
  append_pattern(out, 4 * o.table8_count, 0x80);
}

}  // namespace

Bytes domain_config(const DomainOptions& options) {
  Bytes out;
  append_domain(out, options);
  return out;
}

DomainOptions root_domain_options() {
  DomainOptions root;
  root.name = "root";
  root.cpu_set = {0xFF};
  root.regions = {SampleRegion{0x0, 0x0, 0x40000000, kUsableRegionFlags}};
  return root;
}

Bytes system_config(const SystemOptions& options) {
  // Zero-filling up to 396 makes the root descriptor appended below start at offset 396.
  Bytes out(kRootDescriptorAt, 0);
  put_text(out, 0, options.signature, 6);
  store_le<uint16_t>(out, 6, options.revision);
  store_le<uint64_t>(out, 28, options.hypervisor_memory_size);
  // The 360 pass-through bytes before the root descriptor carry a pattern.
  for (std::size_t i = 36; i < kRootDescriptorAt; ++i)
    out[i] = static_cast<uint8_t>(i);
  // The root descriptor's fixed part sits at 396 and its tables follow the
  // whole 528-byte fixed part, which is exactly where appending puts them.
  append_domain(out, options.root);
  return out;
}

Bytes firmware_image(const FirmwareOptions& options) {
  constexpr std::size_t kHeaderSize = 52;
  // Builds at least 52 bytes so that the header writes stay in bounds. The final resize cuts back
  // to total_size, truncating the header when it is smaller.
  Bytes out(std::max(options.total_size, kHeaderSize), 0);
  put_text(out, 0, options.signature, 8);
  store_le<uint64_t>(out, 8, options.base_size);
  store_le<uint64_t>(out, 16, options.per_cpu_size);
  // Bytes 24 to 47 hold 0xA0 plus the offset, so offset 24 holds 0xB8.
  for (std::size_t i = 24; i < 48; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
  store_le<uint32_t>(out, 48, options.cpu_count);
  for (std::size_t i = kHeaderSize; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + 5);
  out.resize(options.total_size);
  return out;
}

Bytes binary_image(std::size_t size, uint8_t seed) {
  Bytes out;
  // Reserving first avoids regrowth while the pattern is appended.
  out.reserve(size);
  append_pattern(out, size, seed);
  return out;
}

std::array<uint8_t, 32> name_field(const std::string& name) {
  std::array<uint8_t, 32> field{};
  std::copy_n(name.begin(), std::min(name.size(), field.size()), field.begin());
  return field;
}

void write_bytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Checked once after writing, so either a failed open or a failed write throws.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tarvex::test
