// tarvex-mkfiles: writes a consistent set of sample files for trying the
// programs on devsim, built from the same builders the tests use, so that
// the demo needs no committed binary blobs.
//
//   tarvex-mkfiles DIR [--name NAME] [--cpus MASK] [--image-size BYTES]
//                      [--loader-address ADDR] [--linux-region-size BYTES]
//
// Files written into DIR (created if missing):
//   system.cfg  system configuration (root domain owns CPUs 0-7)
//   guest.cfg   domain configuration NAME with the CPUs of MASK (one byte)
//               and one 16 MiB region at guest address 0x40000000
//   tarvex.bin  hypervisor firmware image
//   image.bin   a binary image of BYTES pattern bytes
//   linux.cfg   domain configuration "linux0" for a Linux guest: CPU 2, a
//               64 KiB loader region at 0x30000000 (not usable for Linux)
//               and a usable region at 0x48000000 (64 MiB, or BYTES of
//               --linux-region-size: room for a real kernel and ramdisk)
//   Image       an arm64 kernel image stand-in (text_offset 0x80000)
//   initrd      an initial ramdisk stand-in
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/samples.h"

namespace {

using tarvex::test::Bytes;

constexpr char kUsage[] =
    "usage: tarvex-mkfiles DIR [--name NAME] [--cpus MASK] [--image-size BYTES] "
    "[--loader-address ADDR] [--linux-region-size BYTES]\n";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "tarvex-mkfiles: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

uint64_t parse_number(const std::string& option, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-')
    usage_error("bad number for " + option + ": " + text);
  return value;
}

// An arm64 Image stand-in: the header's text_offset at byte 8, then a
// pattern. Enough for the boot set layout; nothing executes it on devsim.
Bytes kernel_image() {
  constexpr uint64_t kTextOffset = 0x80000;
  Bytes k = tarvex::test::binary_image(300000, 9);
  for (int i = 0; i < 8; ++i) k[8 + i] = static_cast<uint8_t>(kTextOffset >> (8 * i));
  return k;
}

tarvex::test::DomainOptions linux_guest(uint64_t region_size) {
  using tarvex::test::SampleRegion;
  tarvex::test::DomainOptions d;
  d.name = "linux0";
  d.cpu_set = {0x04};
  d.loader_address = 0x30000000;
  d.regions = {SampleRegion{0x90000000, 0x30000000, 0x10000, 0x0B},
               SampleRegion{0x98000000, 0x48000000, region_size, tarvex::test::kUsableRegionFlags}};
  return d;
}

void write(const std::string& dir, const char* name, const Bytes& bytes) {
  const std::string path = dir + "/" + name;
  tarvex::test::write_bytes(path, bytes);
  std::printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc - 2) % 2 != 0) usage_error("expected DIR and option/value pairs");
  const std::string dir = argv[1];
  tarvex::test::DomainOptions guest;
  std::size_t image_size = 4096;
  uint64_t linux_region_size = 0x4000000;
  for (int i = 2; i < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--name") {
      if (value.empty() || value.size() > 32) usage_error("a name has 1 to 32 bytes");
      guest.name = value;
    } else if (option == "--cpus") {
      uint64_t mask = parse_number(option, value);
      if (mask == 0 || mask > 0xFF) usage_error("--cpus takes a one-byte CPU mask");
      guest.cpu_set = {static_cast<uint8_t>(mask)};
    } else if (option == "--image-size") {
      image_size = parse_number(option, value);
    } else if (option == "--linux-region-size") {
      linux_region_size = parse_number(option, value);
    } else if (option == "--loader-address") {
      guest.loader_address = parse_number(option, value);
    } else {
      usage_error("unknown option " + option);
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) usage_error("cannot create " + dir);
  try {
    write(dir, "system.cfg", tarvex::test::system_config());
    write(dir, "guest.cfg", tarvex::test::domain_config(guest));
    write(dir, "tarvex.bin", tarvex::test::firmware_image());
    write(dir, "image.bin", tarvex::test::binary_image(image_size));
    write(dir, "linux.cfg", tarvex::test::domain_config(linux_guest(linux_region_size)));
    write(dir, "Image", kernel_image());
    write(dir, "initrd", tarvex::test::binary_image(5000, 3));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvex-mkfiles: %s\n", e.what());
    return 1;
  }
  return 0;
}
