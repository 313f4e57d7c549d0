/*
 * Edits registry files as raw bytes. Resealing recomputes the trailing CRC. Conversion to version
 * 1 copies the header and each entry without its third length-prefixed table, walking entries by
 * their length prefixes.
 */
#include "tests/support/registry_file_bytes.h"

#include <zlib.h>

#include "daemon/src/lib/le_bytes.h"

namespace tarvex::test {
namespace {

constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kCountAt = 20;
constexpr std::size_t kFirstEntryAt = 72;
constexpr std::size_t kRecordSize = 576;

}  // namespace

void reseal_registry(std::vector<uint8_t>& file) {
  // The CRC covers every byte but the last four, and is stored little-endian in those four.
  const std::size_t covered = file.size() - 4;
  store_le<uint32_t>(file, covered,
                     static_cast<uint32_t>(crc32(0, file.data(), static_cast<uInt>(covered))));
}

std::vector<uint8_t> registry_as_version_1(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> out(file.begin(), file.begin() + kFirstEntryAt);
  store_le<uint32_t>(out, kVersionAt, 1);
  std::size_t at = kFirstEntryAt;
  const uint32_t count = load_le<uint32_t>(file, kCountAt);
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = at;
    at += kRecordSize;
    // Each table is a 4-byte length and then its bytes, so lengths 8 and 0 advance 12 and then 4.
    for (int table = 0; table < 2; ++table) at += 4 + load_le<uint32_t>(file, at);
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(entry),
               file.begin() + static_cast<std::ptrdiff_t>(at));
    at += 4 + load_le<uint32_t>(file, at);  // the system configuration, left out
  }
  // Adds room for the checksum that reseal_registry writes.
  out.resize(out.size() + 4);
  reseal_registry(out);
  return out;
}

}  // namespace tarvex::test
