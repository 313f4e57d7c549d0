// The hypervisor firmware image "/lib/firmware/tarvex.bin", read whole at
// every Enable. Of its header the daemon reads the signature and the two
// sizes and writes cpu_count; everything else is copied unread.
#ifndef TARVEX_MODULE_DIR_FIRMWARE_H_
#define TARVEX_MODULE_DIR_FIRMWARE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvex {

inline constexpr char kFirmwareSignature[] = "QLTARVEX";  // 8 bytes at 0
inline constexpr std::size_t kFirmwareSignatureLen = 8;
inline constexpr std::size_t kFirmwareBaseSizeOffset = 8;
inline constexpr std::size_t kFirmwarePerCpuSizeOffset = 16;
inline constexpr std::size_t kFirmwareCpuCountOffset = 48;
inline constexpr std::size_t kFirmwareHeaderSize = 52;

// Whether `image` opens with the firmware signature (a shorter one does
// not). What the Enable checks first of every image, and tarvexctl doctor
// of the installed one.
bool has_firmware_signature(std::span<const uint8_t> image);

// Reads TARVEX_FIRMWARE_PATH whole, after printing its
// "<path> file len: Ok(<n>)" (or "Err(<error>)") line. A file that cannot
// be opened or read ends the daemon: throws ExitRequest (status 1) with
// "read file <path> fail <description> (os error N)\n".
std::vector<uint8_t> read_firmware();

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_FIRMWARE_H_
