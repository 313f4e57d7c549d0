// tarvex-mkfiles: writes a consistent set of sample files for trying the
// programs on devsim, so that the demo needs no committed binary blobs. The
// configurations are written as JSON descriptions and turned into bytes by
// the code of `tarvex-config new`; the firmware and images come from the
// builders the tests use.
//
//   tarvex-mkfiles DIR [--name NAME] [--cpus MASK] [--image-size BYTES]
//                      [--loader-address ADDR] [--linux-region-size BYTES]
//   tarvex-mkfiles --fuzz-seeds DIR
//
// Files written into DIR (created if missing), each .cfg beside the .json
// it was made from:
//   system.cfg  system configuration (root domain owns CPUs 0-7, 4 MiB of
//               hypervisor memory)
//   guest.cfg   domain configuration NAME with the CPUs of MASK (one byte)
//               and one 16 MiB region at guest address 0x40000000
//   tarvex.bin  hypervisor firmware image
//   image.bin   a binary image of BYTES pattern bytes
//   linux.cfg   domain configuration "linux0" for a Linux guest: CPU 2, a
//               64 KiB loader region at 0x30000000 (not usable for Linux)
//               and a usable region at 0x48000000 (256 MiB, or BYTES of
//               --linux-region-size): room for a real arm64 kernel (~33 MiB),
//               its initrd and device tree
//   Image       an arm64 kernel image stand-in (text_offset 0x80000)
//   initrd      an initial ramdisk stand-in
//
// With --fuzz-seeds it writes the seed corpora of the fuzz targets instead,
// one folder per target (tests/tools/fuzz_seeds.h).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/samples.h"
#include "tools/config/description_writer.h"
#include "tests/tools/fuzz_seeds.h"

namespace {

using tarvex::test::Bytes;

constexpr char kUsage[] =
    "usage: tarvex-mkfiles DIR [--name NAME] [--cpus MASK] [--image-size BYTES] "
    "[--loader-address ADDR] [--linux-region-size BYTES]\n       tarvex-mkfiles --fuzz-seeds DIR\n";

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

using Json = nlohmann::ordered_json;

Json region(const char* host, const char* guest, const char* size, const char* flags) {
  return Json{{"host_start", host}, {"guest_start", guest}, {"size", size}, {"flags", flags}};
}

Json system_description() {
  return Json{{"kind", "system"},
              {"hypervisor_memory_size", "4 MiB"},
              {"root_domain",
               {{"name", "root"},
                {"cpus", {0, 1, 2, 3, 4, 5, 6, 7}},
                {"memory_regions", Json::array({region("0x0", "0x0", "1 GiB", "0xf")})}}}};
}

Json guest_description(const std::string& name, const std::vector<int>& cpus, uint64_t loader_address) {
  return Json{{"kind", "domain"},
              {"name", name},
              {"cpus", cpus},
              {"loader_address", loader_address},
              {"memory_regions", Json::array({region("0x80000000", "0x40000000", "16 MiB", "0xf")})}};
}

Json linux_description(uint64_t region_size) {
  return Json{{"kind", "domain"},
              {"name", "linux0"},
              {"cpus", Json::array({2})},
              {"loader_address", "0x30000000"},
              {"memory_regions", Json::array({region("0x90000000", "0x30000000", "64 KiB", "0xb"),
                                              Json{{"host_start", "0x98000000"}, {"guest_start", "0x48000000"}, {"size", region_size}, {"flags", "0xf"}}})}};
}

void write(const std::string& dir, const char* name, const Bytes& bytes) {
  const std::string path = dir + "/" + name;
  tarvex::test::write_bytes(path, bytes);
  std::printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());
}

}  // namespace

// DIR/<stem>.json and the configuration made from it, DIR/<stem>.cfg.
void write_config(const std::string& dir, const std::string& stem, const Json& description) {
  const std::string text = description.dump(2) + "\n";
  write(dir, (stem + ".json").c_str(), Bytes(text.begin(), text.end()));
  auto bytes = tarvex::configtool::config_from_description(nlohmann::json::parse(text));
  if (auto* error = std::get_if<tarvex::configtool::DescriptionError>(&bytes))
    throw std::runtime_error(stem + ".json: " + error->text);
  write(dir, (stem + ".cfg").c_str(), std::get<Bytes>(bytes));
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--fuzz-seeds") {
    try {
      tarvex::test::write_fuzz_seeds(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarvex-mkfiles: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (argc < 2 || (argc - 2) % 2 != 0) usage_error("expected DIR and option/value pairs");
  const std::string dir = argv[1];
  std::string guest_name = "guest0";
  std::vector<int> guest_cpus = {1};
  uint64_t loader_address = 0;
  std::size_t image_size = 4096;
  uint64_t linux_region_size = uint64_t{256} << 20;
  for (int i = 2; i < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--name") {
      if (value.empty() || value.size() > 32) usage_error("a name has 1 to 32 bytes");
      guest_name = value;
    } else if (option == "--cpus") {
      uint64_t mask = parse_number(option, value);
      if (mask == 0 || mask > 0xFF) usage_error("--cpus takes a one-byte CPU mask");
      guest_cpus.clear();
      for (int cpu = 0; cpu < 8; ++cpu)
        if (mask & (1u << cpu)) guest_cpus.push_back(cpu);
    } else if (option == "--image-size") {
      image_size = parse_number(option, value);
    } else if (option == "--linux-region-size") {
      linux_region_size = parse_number(option, value);
    } else if (option == "--loader-address") {
      loader_address = parse_number(option, value);
    } else {
      usage_error("unknown option " + option);
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) usage_error("cannot create " + dir);
  try {
    write_config(dir, "system", system_description());
    write_config(dir, "guest", guest_description(guest_name, guest_cpus, loader_address));
    write(dir, "tarvex.bin", tarvex::test::firmware_image());
    write(dir, "image.bin", tarvex::test::binary_image(image_size));
    write_config(dir, "linux", linux_description(linux_region_size));
    write(dir, "Image", kernel_image());
    write(dir, "initrd", tarvex::test::binary_image(5000, 3));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvex-mkfiles: %s\n", e.what());
    return 1;
  }
  return 0;
}
