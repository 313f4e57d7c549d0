/*
 * Writes the domain configuration, a loader, a kernel image, a device tree and an initrd into the
 * sandbox, and returns the paths the CLI takes. The domain's regions are replaced by a loader
 * region and a usable memory region. The kernel is pattern bytes with one header field rewritten.
 */
#include "tests/support/linux_start_files.h"

#include <algorithm>
#include <filesystem>

#include "tests/support/dt_tools.h"
#include "tests/support/process.h"

namespace tarvex::test {

LinuxStartFiles write_linux_start_files(Sandbox& sandbox, DomainOptions domain,
                                        uint64_t loader_address) {
  auto file = [&](const std::string& name, const Bytes& bytes) {
    std::string path = sandbox.path(name);
    write_bytes(path, bytes);
    return path;
  };
  domain.loader_address = loader_address;
  domain.regions = {SampleRegion{0x80000000, loader_address, 0x10000, 0x0B},
                    SampleRegion{0x90000000, 0x40000000, 0x4000000, kUsableRegionFlags}};
  LinuxStartFiles files;
  files.gconf = file("linux.cfg", domain_config(domain));
  std::filesystem::create_directories(sandbox.path("libexec/tarvex"));
  file("libexec/tarvex/linux-loader.bin", binary_image(512, 5));
  Bytes kernel = binary_image(65536, 9);
  // Zeroes bytes 8 to 15 so that the little-endian 64-bit field there holds only the byte written
  // next.
  std::fill(kernel.begin() + 8, kernel.begin() + 16, 0);
  kernel[10] = 0x08;  // text_offset 0x80000
  files.kernel = file("Image", kernel);
  files.dtb = file("guest.dtb", dtc_compile_file(source_path("cli/src/testdata/guest.dts")));
  files.initrd = file("initrd", binary_image(5000, 3));
  return files;
}

}  // namespace tarvex::test
