// Encoding appends fields in file order; decoding walks a cursor over the
// bytes, refusing any field that would run past what is left, and checks
// the trailing CRC-32 before it looks at a single field behind the header.
#include "daemon/src/module_dir/registry_store.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "daemon/src/lib/config_check.h"
#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/module_dir/domain_registry.h"

namespace tarvex {
namespace {

// kRegistryMagic has a terminating zero; only its first 8 bytes are written and compared.
constexpr std::size_t kMagicLen = 8;
// 8 magic + 4 version + 4 flags + 4 type + 4 count + 8 size + 40 boot key = 72.
constexpr std::size_t kHeaderSize = 72;
constexpr std::size_t kChecksumSize = 4;
constexpr uint32_t kFlagMapped = 1u << 0;
constexpr uint32_t kFlagInFlight = 1u << 1;
constexpr uint32_t kFlagAnswered = 1u << 2;
// A file with any other flag bit set is refused.
constexpr uint32_t kKnownFlags = kFlagMapped | kFlagInFlight | kFlagAnswered;
// The first version whose entries end with a system configuration.
constexpr uint32_t kSystemConfigSince = 2;

uint32_t crc32_of(std::span<const uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes the length as uInt: feed huge inputs in pieces.
  while (!bytes.empty()) {
    // The CRC is carried from piece to piece, so the result equals one pass over all bytes. A 3
    // GiB input takes three pieces of at most 1 GiB each.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<uint32_t>(crc);
}

template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
  const std::size_t at = out.size();
  // The vector grows first, so store_le writes the little-endian value into the new tail.
  out.resize(at + sizeof(T));
  store_le<T>(out, at, value);
}

void append_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Length-prefixed bytes: a table, or the root's system configuration.
void append_table(std::vector<uint8_t>& out, const std::vector<uint8_t>& table) {
  // A 32-bit length prefix; take_table reads it back on decode.
  append_le<uint32_t>(out, static_cast<uint32_t>(table.size()));
  append_bytes(out, table);
}

// Reads fields in order; every take fails once the bytes run out.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - at_; }
  // Refused before at_ moves, and n is compared with what is left rather than added to at_, so the
  // cursor never passes the end and cannot overflow.
  std::optional<std::span<const uint8_t>> take(std::size_t n) {
    if (n > left()) return std::nullopt;
    auto piece = bytes_.subspan(at_, n);
    at_ += n;
    return piece;
  }
  template <typename T>
  std::optional<T> take_le() {
    auto piece = take(sizeof(T));
    if (!piece) return std::nullopt;
    return load_le<T>(*piece, 0);
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t at_ = 0;
};

Status refused(std::string why) { return Status::Error(std::move(why)); }

// One table: its length must be what the record's count announces.
bool take_table(Cursor& cursor, uint64_t expected, std::vector<uint8_t>& out) {
  auto length = cursor.take_le<uint32_t>();
  // The stored length must equal the count times the entry size exactly. The product is taken in
  // 64 bits, so it cannot wrap.
  if (!length || *length != expected) return false;
  auto bytes = cursor.take(*length);
  if (!bytes) return false;
  out.assign(bytes->begin(), bytes->end());
  return true;
}

// Why a stored domain's system configuration cannot be the one its Enable
// was given, or nullopt (none stored is fine: the root's may be unknown).
std::optional<std::string> system_config_refusal(const StoredDomain& d) {
  const std::vector<uint8_t>& c = d.system_config;
  if (c.empty()) return std::nullopt;
  if (d.record.id != kRootDomainId) return "system configuration on a guest";
  // The size is bounded before the configuration is parsed.
  if (c.size() > config::kMaxConfigBody) return "system configuration too large";
  // Refused when Enable's check reports a problem, or when the size S that the configuration
  // declares differs from the stored length.
  if (config::check_system_config(c) || config::system_config_size(c) != c.size())
    return "not a whole system configuration";
  const auto root_count = [&c](std::size_t offset) {
    // Reads a 32-bit count from the root domain's descriptor inside the configuration.
    return load_le<uint32_t>(c, config::kRootDomainOffset + offset);
  };
  if (root_count(config::kMemoryRegionCountOffset) != d.record.memory_region_count ||
      root_count(config::kPciDeviceCountOffset) != d.record.pci_device_count)
    return "system configuration does not match its record";
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> stored_system_config(std::span<const uint8_t> body) {
  // A body shorter than the fixed part stores nothing.
  if (body.size() < config::kSystemFixedSize) return {};
  // S is clipped to the body, so the copy never reads past it.
  const std::size_t size = std::min<std::size_t>(body.size(), config::system_config_size(body));
  return std::vector<uint8_t>(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
}

std::vector<uint8_t> encode_registry(const RegistrySnapshot& snapshot) {
  std::vector<uint8_t> out;
  append_bytes(out, std::span(reinterpret_cast<const uint8_t*>(kRegistryMagic), kMagicLen));
  append_le<uint32_t>(out, kRegistryVersion);
  // The answered bit is set only together with the in-flight bit; decode applies the same rule.
  append_le<uint32_t>(out, (snapshot.hv_mem_size ? kFlagMapped : 0) |
                               (snapshot.in_flight ? kFlagInFlight : 0) |
                               (snapshot.in_flight && snapshot.in_flight_answered ? kFlagAnswered : 0));
  append_le<uint32_t>(out, snapshot.in_flight.value_or(0));
  append_le<uint32_t>(out, static_cast<uint32_t>(snapshot.domains.size()));
  append_le<uint64_t>(out, snapshot.hv_mem_size.value_or(0));
  // The boot key is zero padded, or cut at kBootKeyLen bytes.
  std::vector<uint8_t> key(kBootKeyLen, 0);
  std::memcpy(key.data(), snapshot.boot_key.data(), std::min(snapshot.boot_key.size(), kBootKeyLen));
  append_bytes(out, key);
  for (const StoredDomain& d : snapshot.domains) {
    // A copy, so the table addresses can be zeroed without touching the caller's snapshot.
    DomainRecord record = d.record;
    record.memory_regions = 0;
    record.pci_devices = 0;
    append_bytes(out, std::span(reinterpret_cast<const uint8_t*>(&record), sizeof record));
    append_table(out, d.memory_regions);
    append_table(out, d.pci_devices);
    // Always written, even as length 0 for a guest, as version 2 requires.
    append_table(out, d.system_config);
  }
  // Covers the header and every entry written so far.
  append_le<uint32_t>(out, crc32_of(out));
  return out;
}

Result<RegistrySnapshot> decode_registry(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize + kChecksumSize)
    return refused("too short (" + std::to_string(bytes.size()) + " bytes)");
  if (std::memcmp(bytes.data(), kRegistryMagic, kMagicLen) != 0) return refused("bad magic");
  const std::span<const uint8_t> covered = bytes.first(bytes.size() - kChecksumSize);
  // The stored CRC sits right after the covered bytes.
  if (crc32_of(covered) != load_le<uint32_t>(bytes, covered.size())) return refused("bad checksum");

  Cursor cursor(covered);
  cursor.take(kMagicLen);
  const uint32_t version = *cursor.take_le<uint32_t>();
  if (version < kOldestRegistryVersion || version > kRegistryVersion)
    return refused("version " + std::to_string(version));
  const uint32_t flags = *cursor.take_le<uint32_t>();
  const uint32_t in_flight = *cursor.take_le<uint32_t>();
  const uint32_t count = *cursor.take_le<uint32_t>();
  const uint64_t mem_size = *cursor.take_le<uint64_t>();
  const auto key = *cursor.take(kBootKeyLen);
  if ((flags & ~kKnownFlags) != 0) return refused("unknown flags");

  RegistrySnapshot snapshot;
  snapshot.boot_key.assign(reinterpret_cast<const char*>(key.data()),
                           ::strnlen(reinterpret_cast<const char*>(key.data()), kBootKeyLen));
  if (flags & kFlagMapped) snapshot.hv_mem_size = mem_size;
  if (flags & kFlagInFlight) snapshot.in_flight = in_flight;
  snapshot.in_flight_answered = (flags & kFlagInFlight) && (flags & kFlagAnswered);
  // The count comes from the file. Each entry is read only once its bytes are there, so a huge
  // count fails as "cut short" instead of reserving memory up front.
  for (uint32_t i = 0; i < count; ++i) {
    StoredDomain d;
    auto record = cursor.take(sizeof d.record);
    if (!record) return refused("entry " + std::to_string(i) + " cut short");
    std::memcpy(&d.record, record->data(), sizeof d.record);
    // The stored addresses belonged to the process that wrote the file.
    d.record.memory_regions = 0;
    d.record.pci_devices = 0;
    if (!take_table(cursor, uint64_t{d.record.memory_region_count} * config::kMemoryRegionSize,
                    d.memory_regions) ||
        !take_table(cursor, uint64_t{d.record.pci_device_count} * config::kPciDeviceSize,
                    d.pci_devices))
      return refused("entry " + std::to_string(i) + ": table does not match its count");
    // Version 1 entries have no system configuration field.
    if (version >= kSystemConfigSince) {
      auto length = cursor.take_le<uint32_t>();
      auto config = length ? cursor.take(*length) : std::nullopt;
      if (!config) return refused("entry " + std::to_string(i) + " cut short");
      d.system_config.assign(config->begin(), config->end());
      if (std::optional<std::string> why = system_config_refusal(d))
        return refused("entry " + std::to_string(i) + ": " + *why);
    }
    snapshot.domains.push_back(std::move(d));
  }
  // Bytes left after the last entry refuse the file rather than being ignored.
  if (cursor.left() != 0) return refused("bytes behind the last entry");
  return snapshot;
}

}  // namespace tarvex
