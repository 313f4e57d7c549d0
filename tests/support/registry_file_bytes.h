// The daemon's state file edited as bytes, from its documented layout (a
// 72-byte header with the version at 8 and the entry count at 20; each entry
// a 576-byte record and length-prefixed tables; a trailing CRC-32), so that
// tests can make the files a daemon meets: damaged ones with a valid
// checksum, and the version 1 files an earlier daemon wrote.
#ifndef TARVEX_TESTS_SUPPORT_REGISTRY_FILE_BYTES_H_
#define TARVEX_TESTS_SUPPORT_REGISTRY_FILE_BYTES_H_

#include <cstdint>
#include <vector>

namespace tarvex::test {

// Rewrites the trailing CRC-32 (zlib's) over every byte before it.
// REQUIRES: file.size() >= 4.
void reseal_registry(std::vector<uint8_t>& file);

// A version 2 file as version 1 wrote the same registry: each entry without
// its system configuration field, version 1, resealed.
// REQUIRES: `file` is a well-formed version 2 file.
std::vector<uint8_t> registry_as_version_1(const std::vector<uint8_t>& file);

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_REGISTRY_FILE_BYTES_H_
