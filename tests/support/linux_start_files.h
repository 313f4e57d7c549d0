// The files of a Linux start, written into a sandbox: what the CLI and
// tarvexctl need besides the system configuration. Any loader bytes do (the
// driver only places them), and the kernel is raw with text_offset 0x80000.
#ifndef TARVEX_TESTS_SUPPORT_LINUX_START_FILES_H_
#define TARVEX_TESTS_SUPPORT_LINUX_START_FILES_H_

#include <cstdint>
#include <string>

#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {

struct LinuxStartFiles {
  std::string gconf;   // "linux.cfg"
  std::string kernel;  // "Image"
  std::string dtb;     // "guest.dtb", from cli/src/testdata/guest.dts
  std::string initrd;  // "initrd"
};

// Writes the files into `sandbox`, with the loader under "libexec/tarvex"
// (pass sandbox.path("libexec") as libexecdir). `domain` keeps its name and
// CPUs; its loader sits at `loader_address` in a 64 KiB region, beside
// 64 MiB of usable memory at 0x40000000.
LinuxStartFiles write_linux_start_files(Sandbox& sandbox, DomainOptions domain,
                                        uint64_t loader_address);

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_LINUX_START_FILES_H_
