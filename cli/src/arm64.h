// The AArch64 Linux boot set: the kernel image (decompressed when gzip),
// the guest's device tree patched to describe the domain, and the loader's
// parameter text, with the guest address of each piece.
#ifndef TARVEX_CLI_ARM64_H_
#define TARVEX_CLI_ARM64_H_

#include <cstdint>

#include "cli/src/arch.h"
#include "cli/src/boot_set.h"

namespace tarvex {

class ARM64 : public Arch {
 public:
  // prepare_boot_set, printing its progress lines: reads the kernel, the
  // ramdisk's length and the device tree, lays the set out in the last
  // usable region large enough, and patches the tree ("/memory"
  // device_type and reg, "/chosen" bootargs and the ramdisk range).
  // Failures print one line and end the command (ExitRequest):
  // nothing is sent to the daemon before this returns. Prints the kernel
  // or device tree file's length line and "dtb version N". A gzip kernel
  // is decoded only up to the size of the largest usable region: one that
  // goes beyond is refused there ("No space to load images").
  void setup(const LinuxArgs& args, const DomainConfig& config) override;

  uint64_t loader_address() const override { return set_.loader_address; }
  std::string_view params() const override { return set_.params; }
  uint64_t params_address() const override { return set_.params_address(); }
  std::span<const uint8_t> kernel_image() const override { return set_.kernel_image(); }
  uint64_t kernel_address() const override { return set_.kernel_address; }
  uint64_t dtb_address() const override { return set_.dtb_address; }
  std::span<const uint8_t> dtb() const override { return set_.dtb; }
  uint64_t ramdisk_address() const override { return set_.ramdisk_address; }
  const HeldFile& ramdisk() const override { return set_.ramdisk; }

 private:
  BootSet set_;
};

}  // namespace tarvex

#endif  // TARVEX_CLI_ARM64_H_
