// The architecture-specific part of starting a Linux guest: where the boot
// set goes in the domain's memory and what bytes it is made of.
#ifndef TARVEX_CLI_ARCH_H_
#define TARVEX_CLI_ARCH_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/src/domain_config.h"
#include "cli/src/held_file.h"

namespace tarvex {

// The command's arguments, as given on the command line.
struct LinuxArgs {
  std::string kernel;  // kernel image file, raw or gzip
  std::string dtb;     // device tree blob file
  std::string initrd;  // initial ramdisk file; empty: none
  std::string cmd;     // kernel command line; empty: none
};

class Arch {
 public:
  virtual ~Arch() = default;
  // Prepares the boot set; every failure ends the command (ExitRequest).
  // REQUIRES: called once, before any accessor.
  virtual void setup(const LinuxArgs& args, const DomainConfig& config) = 0;
  virtual uint64_t loader_address() const = 0;
  // The loader's parameter text, without a NUL. Views stay valid for the
  // life of the object.
  virtual std::string_view params() const = 0;
  virtual uint64_t params_address() const = 0;
  virtual std::span<const uint8_t> kernel_image() const = 0;
  virtual uint64_t kernel_address() const = 0;
  virtual uint64_t dtb_address() const = 0;
  virtual std::span<const uint8_t> dtb() const = 0;
  virtual uint64_t ramdisk_address() const = 0;
  // The ramdisk file as setup measured it, held open: the load sends it
  // from this descriptor, so the range the tree gives is the one loaded.
  // Holds nothing without a ramdisk.
  virtual const HeldFile& ramdisk() const = 0;
};

}  // namespace tarvex

#endif  // TARVEX_CLI_ARCH_H_
