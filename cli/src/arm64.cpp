// ARM64::setup is the CLI's face of prepare_boot_set: it prints the
// preparation's progress lines as they happen and turns a BootSetError into
// the line, stream and exit status the start command has always ended with.
#include "cli/src/arm64.h"

#include "cli/src/arm64_layout.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"

namespace tarvex {
namespace {

[[noreturn]] void end_command(const BootSetError& e) {
  using Kind = BootSetError::Kind;
  switch (e.kind) {
    case Kind::KernelUnopenable:
      throw ExitRequest::refusal("read file " + e.path + " fail: " + e.detail + "\n");
    case Kind::KernelUnreadable:
    case Kind::DtbUnreadable:
      fail("read file " + e.path + " fail " + e.detail + "\n");
    case Kind::KernelTooShort:
      fail("Invalid kernel image " + e.path + ": shorter than " +
           std::to_string(arm64::kKernelHeaderMin) + " bytes\n");
    case Kind::LengthUnknown:
      fatal("get file len fail: " + e.path + ": " + e.detail);
    case Kind::NoDeviceTree:
      fail("No device tree specified\n");
    case Kind::NoSpace:
      fail("No space to load images\n");
    case Kind::DtbVersion:
      fail("Unsupported DTB version " + std::to_string(e.number) + "\n");
    case Kind::DtbInvalid:
    case Kind::DtbCells:
      fail("Invalid DTB\n");
    case Kind::DtbTooLong:
      fail("Patched device tree (" + std::to_string(e.number) +
           " bytes) does not fit below the kernel\n");
    case Kind::RamdiskTooLong:
      fail("Initial ramdisk " + e.path + " does not fit in the boot region\n");
  }
  fail("Invalid DTB\n");  // not reached: every kind is handled above
}

}  // namespace

void ARM64::setup(const LinuxArgs& args, const DomainConfig& config) {
  auto set = prepare_boot_set(args, config, [](std::string_view line) { out(line); });
  if (!set) end_command(set.error());
  set_ = std::move(set.value());
}

}  // namespace tarvex
