// The AArch64 Linux boot set: the kernel image (decompressed when gzip),
// the guest's device tree patched to describe the domain, and the loader's
// parameter text, with the guest address of each piece.
#ifndef TARVEX_CLI_ARM64_H_
#define TARVEX_CLI_ARM64_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/src/arch.h"
#include "daemon/src/lib/byte_buffer.h"

namespace tarvex {

class ARM64 : public Arch {
 public:
  // Reads the kernel, the ramdisk's length and the device tree, lays the
  // set out in the last usable region large enough, and patches the tree
  // ("/memory" device_type and reg, "/chosen" bootargs and the ramdisk
  // range). Failures print one line and end the command (ExitRequest):
  // nothing is sent to the daemon before this returns. Prints the kernel
  // or device tree file's length line and "dtb version N". A gzip kernel
  // is decoded only up to the size of the largest usable region: one that
  // goes beyond is refused there ("No space to load images").
  void setup(const LinuxArgs& args, const DomainConfig& config) override;

  uint64_t loader_address() const override { return loader_address_; }
  std::string_view params() const override { return params_; }
  uint64_t params_address() const override;
  std::span<const uint8_t> kernel_image() const override { return kernel_image_; }
  uint64_t kernel_address() const override { return kernel_address_; }
  uint64_t dtb_address() const override { return dtb_address_; }
  std::span<const uint8_t> dtb() const override { return dtb_; }
  uint64_t ramdisk_address() const override { return ramdisk_address_; }

 private:
  // Fills kernel_image_ from the file at `path`, decoded when it is gzip.
  void read_kernel(const std::string& path, uint64_t limit);

  uint64_t loader_address_ = 0;
  uint64_t kernel_address_ = 0;
  uint64_t dtb_address_ = 0;
  uint64_t ramdisk_address_ = 0;
  ByteBuffer decoded_kernel_;        // a gzip kernel, decoded
  std::vector<uint8_t> raw_kernel_;  // or the file as it is
  std::span<const uint8_t> kernel_image_;
  std::string params_;
  std::vector<uint8_t> dtb_;
};

}  // namespace tarvex

#endif  // TARVEX_CLI_ARM64_H_
