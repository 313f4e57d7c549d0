/*
 * Builds the seed inputs of each fuzz target from the shared sample builders and writes them as
 * files, one folder per target under DIR. Small helpers assemble the target formats: a selector
 * byte ahead of a file, message records of header, two-byte count and body, and argument lists
 * joined by zero bytes. write_fuzz_seeds writes the sets in turn. An exception from dtc_compile, a
 * builder or a file write leaves it at once, and the sets already written stay on disk.
 */
#include "tests/tools/fuzz_seeds.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/dt_tools.h"
#include "tests/support/raw_client.h"
#include "tests/support/samples.h"

namespace tarvex::test {
namespace {

// The enumerators take the values 0 to 7 in this order and serve as message type codes; the
// create_twice seed also sends type 9, which none of them names.
enum : uint32_t { kEnable, kDisable, kCreate, kLoad, kStart, kDestroy, kDebug, kGetInfo };

// A guest tree as a bootloader would hand it over: memory, chosen, CPUs.
constexpr char kGuestTree[] = R"(/dts-v1/;
/memreserve/ 0x48000000 0x1000;
/ {
  #address-cells = <2>; #size-cells = <2>; model = "fuzz-seed";
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x1000000>; };
  memory { device_type = "memory"; reg = <0 0x40000000 0 0x1000000>; };
  chosen { bootargs = "console=ttyAMA0"; stdout-path = "/pl011@9000000"; };
  cpus { #address-cells = <1>; #size-cells = <0>;
    cpu@0 { compatible = "arm,cortex-a53"; device_type = "cpu"; reg = <0>; enable-method = "psci"; }; };
  psci { compatible = "arm,psci-0.2"; method = "hvc"; };
};
)";
// Only a version tag and an empty root node, with no memory, chosen or CPU nodes, as the bare
// counterpart of kGuestTree.
constexpr char kEmptyTree[] = "/dts-v1/;\n/ { };\n";

// One record of the message target: header, u16 count, the body sent.
void append_message(Bytes& out, const Bytes& header, const Bytes& body) {
  out.insert(out.end(), header.begin(), header.end());
  // The count is little-endian, low byte first, and keeps only the low 16 bits of body.size(): a
  // 70000-byte body would be recorded as 4464 (70000 - 65536).
  out.push_back(static_cast<uint8_t>(body.size()));
  out.push_back(static_cast<uint8_t>(body.size() >> 8));
  out.insert(out.end(), body.begin(), body.end());
}

Bytes message(uint32_t type, int32_t id, const std::string& name, const Bytes& body = {},
              uint64_t load_addr = 0) {
  Bytes out;
  // The same body.size() goes both to message_header and into the record's count, so the two agree
  // for bodies under 65536 bytes.
  append_message(out, message_header(type, id, name, load_addr, body.size()), body);
  return out;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes selected(uint8_t selector, const Bytes& file) {
  // The selector comes first: selected(1, cfg) is cfg one byte longer, starting with 0x01.
  Bytes out{selector};
  out.insert(out.end(), file.begin(), file.end());
  return out;
}

Bytes words(const std::vector<std::string>& list) {
  Bytes out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Zero bytes go between words but none after the last: {"a", "bc"} gives 'a', 0, 'b', 'c',
    // four bytes in all.
    if (i) out.push_back(0);
    out.insert(out.end(), list[i].begin(), list[i].end());
  }
  return out;
}

void write_set(const std::string& dir, const std::string& target,
               const std::vector<std::pair<std::string, Bytes>>& seeds) {
  const std::string folder = dir + "/" + target;
  // create_directories does not fail on an existing folder, so a second run into the same DIR gets
  // past this step.
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : seeds) write_bytes(folder + "/" + name, bytes);
}

}  // namespace

void write_fuzz_seeds(const std::string& dir) {
  write_set(dir, "dtb_round_trip",
            {{"guest.dtb", dtc_compile(kGuestTree)}, {"empty.dtb", dtc_compile(kEmptyTree)}});

  // One domain with a region and every table count above zero, so domain_tables differs from the
  // plain domain seed built by domain_config().
  DomainOptions tables;
  tables.cpu_set = {0x02, 0x00, 0x00, 0x00};
  tables.regions.push_back(SampleRegion{0x81000000, 0x50000000, 0x2000, 0x03});
  tables.table3_count = 1;
  tables.table4_count = 1;
  tables.table5_count = 2;
  tables.pci_device_count = 1;
  tables.table7_count = 1;
  tables.table8_count = 1;
  write_set(dir, "config_checks",
            {{"system", selected(0, system_config())},
             {"domain", selected(1, domain_config())},
             {"domain_tables", selected(1, domain_config(tables))}});

  // config_tool: descriptions (selector 0) and files for show (selector 1),
  // among them the inputs that once overran the stack, memory or time.
  auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  // wide keeps the tables of tables and pushes two values to the edge: 0x8000000000000001 sets
  // bits 63 and 0, and 0x20000000000001 is 2^53 + 1, the first integer a double cannot hold
  // exactly.
  DomainOptions wide = tables;
  wide.regions[0].host_start = 0x8000000000000001;
  wide.loader_address = 0x20000000000001;
  DomainOptions many_cpus;
  // 4096 bytes of 0xFF give a CPU set with all 32768 bits set.
  many_cpus.cpu_set = Bytes(4096, 0xFF);
  write_set(dir, "config_tool",
            {{"domain_description",
              selected(0, text(R"({"kind": "domain", "name": "vm", "cpus": [1, 3], "memory_regions": [)"
                               R"({"guest_start": "0x40000000", "size": "16 MiB", "flags": "0xf"}]})"))},
             {"system_description",
              selected(0, text(R"({"format_version": 2, "kind": "system", "hypervisor_memory_size": "4 MiB",)"
                               R"( "root_domain": {"name": "root", "cpus": [0], "table8": ["01020304"]}})"))},
             {"deep_description", selected(0, text(std::string(100, '[') + std::string(100, ']')))},
             {"huge_cpu", selected(0, text(R"({"kind":"domain","cpus":[4294967294]})"))},
             {"bad_json", selected(0, text("{\n \"kind\": \"domain\",,\n}"))},
             // Numbers the parser misreads or cannot hold, and those it holds
             // but no field takes.
             {"number_beyond_double", selected(0, text(R"({"kind":"domain","id":1e400})"))},
             {"number_beyond_64_bits", selected(0, text(R"({"kind":"domain","loader_address":18446744073709551616})"))},
             {"number_negative", selected(0, text(R"({"kind":"domain","cpus":[-1],"memory_regions":[{"size":-0}]})"))},
             {"number_fraction", selected(0, text(R"({"kind":"domain","flags":1.5,"id":-1e-400})"))},
             {"wide_domain", selected(1, domain_config(wide))},
             {"many_cpus", selected(1, domain_config(many_cpus))},
             {"system", selected(1, system_config())}});

  // These are built once and reused, so create_twice sends two byte-identical create messages and
  // each seed opens with the same enable message.
  const Bytes image = binary_image(256, 5);
  const Bytes enable = message(kEnable, 0, "", system_config());
  const Bytes create = message(kCreate, 0, "", domain_config());
  write_set(dir, "messages",
            {{"lifecycle", concat({enable, create, message(kLoad, -1, "guest0", image, 0x40001000),
                                   message(kStart, 1, ""), message(kGetInfo, -1, "guest0"),
                                   message(kDestroy, 1, ""), message(kDisable, 0, "")})},
             {"debug", message(kDebug, 0, "", {1})},
             {"create_twice", concat({enable, create, create, message(9, 1, "")})},
             {"load_by_id", concat({enable, create, message(kLoad, 1, "", image, 0x40000000)})}});

  // Each seed is a full argv, program name first; the linux seed's --cmd value carries a double
  // quote, a tab and a trailing backslash.
  write_set(dir, "cli_args",
            {{"start", words({"tarvex_cli", "start", "--pconf", "system.cfg", "--gconf", "guest.cfg",
                              "--bin", "image.bin", "--vaddr", "0x40000000"})},
             {"linux", words({"tarvex_cli", "start", "--type", "linux", "--kernel", "Image", "--cmd",
                              "console=ttyAMA0 \"quoted\"\t\\"})},
             {"stop", words({"tarvex_cli", "stop", "--id", "1", "--name", "guest0"})},
             {"debug", words({"tarvex_cli", "debug", "-e", "1", "--enable", "+0"})}});
}

}  // namespace tarvex::test
