// The AArch64 Linux boot set, prepared without printing or ending the
// process: every tool that needs it (tarvex_cli's Linux start, tarvexctl's
// checks, tarvex-config check) calls this one implementation and decides
// itself what to say about a BootSetError.
//
// The progress lines the CLI shows while it reads the files (a raw kernel's
// or the device tree's "<path> file len: Ok(<n>)", "dtb version <n>") are
// handed to a BootSetLog in the order they happen; a quiet caller passes
// none.
#ifndef TARVEX_CLI_BOOT_SET_H_
#define TARVEX_CLI_BOOT_SET_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/arch.h"
#include "cli/src/domain_config.h"
#include "cli/src/dtb.h"
#include "cli/src/held_file.h"
#include "daemon/src/lib/byte_buffer.h"
#include "daemon/src/lib/status.h"

namespace tarvex {

using BootSetLog = std::function<void(std::string_view)>;

struct BootSetError {
  enum class Kind {
    KernelUnopenable,  // the kernel file cannot be opened
    KernelUnreadable,  // not gzip, and its raw bytes cannot be read
    KernelTooShort,    // fewer bytes than the header through text_offset
    LengthUnknown,     // the ramdisk's or device tree's length cannot be had
    NoDeviceTree,      // no device tree path given
    NoSpace,           // no usable region holds the set (or a gzip kernel
                       // decodes beyond the largest one)
    DtbUnreadable,     // the device tree file cannot be read
    DtbVersion,        // a device tree version the reader does not take
    DtbInvalid,        // the blob is refused by the device tree reader
    DtbCells,          // the root lacks a 4-byte #address-cells / #size-cells
    DtbTooLong,        // the patched tree does not fit below the kernel
    RamdiskTooLong,    // the ramdisk runs past the boot region's end
  };
  Kind kind;
  std::string path;    // the file concerned; empty for NoSpace
  std::string detail;  // the system error's or the reader's text, if any
  uint64_t number = 0;  // DtbVersion: the version; DtbTooLong: the patched size;
                        // KernelTooShort: the kernel's length
};

// The sizes the layout was reckoned from.
struct BootSetSizes {
  uint64_t kernel_len = 0;
  uint64_t text_offset = 0;
  std::optional<uint64_t> initrd_len;  // only with a ramdisk
  uint64_t dtb_len = 0;                 // the device tree file, unpatched
};

struct BootSet {
  uint64_t loader_address = 0;
  uint64_t kernel_address = 0;
  uint64_t dtb_address = 0;
  uint64_t ramdisk_address = 0;
  std::size_t region = 0;  // index of the boot region
  BootSetSizes sizes;
  // The kernel as loaded: decoded_kernel when it was gzip, else raw_kernel.
  ByteBuffer decoded_kernel;
  std::vector<uint8_t> raw_kernel;
  std::string params;        // the loader's parameter text, no NUL
  std::vector<uint8_t> dtb;  // the patched device tree
  // The ramdisk file whose length the tree's "linux,initrd-end" was
  // reckoned from, held open to be sent from (nothing without a ramdisk).
  HeldFile ramdisk;

  std::span<const uint8_t> kernel_image() const;
  uint64_t params_address() const;
};

// The kernel image as loaded: decoded when the file is gzip, else its raw
// bytes (the file is opened once). Decoding stops once the output outgrows
// `limit` (NoSpace). Logs the raw file's length line.
struct KernelImage {
  ByteBuffer decoded;
  std::vector<uint8_t> raw;
  bool gzip = false;
  std::span<const uint8_t> bytes() const;
};
Result<KernelImage, BootSetError> read_kernel_image(const std::string& path, uint64_t limit,
                                                    const BootSetLog& log = {});

// The guest's device tree read and its root cell widths checked (true: 64-bit
// cells). Logs the file's length line and "dtb version N". The second form
// reads the open descriptor `fd` of `path` from its offset.
struct GuestDtb {
  DTB tree;
  uint64_t file_len = 0;  // the blob's length as read
  bool wide_address = false;
  bool wide_size = false;
};
Result<GuestDtb, BootSetError> read_guest_dtb(const std::string& path, const BootSetLog& log = {});
Result<GuestDtb, BootSetError> read_guest_dtb(const std::string& path, int fd, const BootSetLog& log = {});

// Reads the pieces in a fixed order so that the first problem is the one
// reported: kernel, ramdisk length, device tree length, space, device tree
// contents, then the fit of the patched tree and of the ramdisk. Reads
// files only; nothing is sent anywhere. Each file is opened once: the
// device tree's length and contents come from one descriptor, and the
// ramdisk stays open in the result.
Result<BootSet, BootSetError> prepare_boot_set(const LinuxArgs& args, const DomainConfig& config,
                                               const BootSetLog& log = {});

// The loader image placed at the loader address: $libexecdir (when set to
// valid UTF-8) or the installed libexec directory, + "/tarvex/linux-loader.bin".
std::string linux_loader_path();

}  // namespace tarvex

#endif  // TARVEX_CLI_BOOT_SET_H_
