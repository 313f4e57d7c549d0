// tarvex-config as installed: the exact text it prints for show and check,
// its exit statuses, and the bytes `new` writes, against files built from
// the formats' literal offsets by the test support library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/dt_tools.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace tarvex::test {
namespace {

// tool() runs the built tarvex-config with `args`; put() writes `bytes` into this test's temporary
// directory and returns the path.
class ConfigToolTest : public ::testing::Test {
 protected:
  RunResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), build_path("tools/config/tarvex-config"));
    return run(args);
  }
  std::string put(const std::string& name, const Bytes& bytes) {
    write_bytes(dir_.file(name), bytes);
    return dir_.file(name);
  }
  TempDir dir_{"tvxcfg"};
};

// linux0 runs on CPUs 2 and 3 (mask 0x0C) with two regions, host start first and then guest start,
// size and flags; the second region's flags 0x0F are what show calls usable for Linux, and its
// size is the parameter.
DomainOptions linux_guest(uint64_t region_size) {
  DomainOptions d;
  d.name = "linux0";
  d.cpu_set = {0x0C};
  d.loader_address = 0x30000000;
  d.regions = {{0x90000000, 0x30000000, 0x10000, 0x0B}, {0x98000000, 0x48000000, region_size, 0x0F}};
  d.pci_device_count = 1;
  return d;
}

TEST_F(ConfigToolTest, ShowPrintsEveryFieldAndTable) {
  // 64 << 20 is 64 MiB, shown as size 0x0000000004000000.
  const std::string path = put("linux.cfg", domain_config(linux_guest(64 << 20)));
  const RunResult r = tool({"show", path});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Every field and table is printed, even the empty ones; the CPU mask 0x0C is shown as the range
  // "2-3".
  EXPECT_EQ(r.out,
            "domain configuration " + path + " (283 bytes)\n"
            "signature               \"DOMAIN\"\n"
            "reserved (offset 6)     0x0000\n"
            "name                    \"linux0\"\n"
            "id                      0\n"
            "flags                   0x00000000\n"
            "CPUs                    2-3 (cpu_set_size 1)\n"
            "loader address          0x0000000030000000\n"
            "reserved (offset 80)    0x00000000\n"
            "reserved (offset 92)    all zero (40 bytes)\n"
            "memory regions          2\n"
            "  #0  guest 0x0000000030000000  size 0x0000000000010000 (64 KiB)  host 0x0000000090000000  flags 0x000b\n"
            "  #1  guest 0x0000000048000000  size 0x0000000004000000 (64 MiB)  host 0x0000000098000000  flags 0x000f"
            " (usable for Linux)\n"
            "table 3                 0 of 12 bytes\n"
            "table 4                 0 of 32 bytes\n"
            "table 5                 0 of 4 bytes\n"
            "PCI devices             1 of 86 bytes\n"
            "  #0  " + [] {
              // The 86 bytes of the one PCI device entry are spelled as hex, byte i being (0x60 +
              // 7 * i) cut to 8 bits: byte 0 is "60" and byte 1 is "67".
              std::string hex;
              for (int i = 0; i < 86; ++i) {
                char b[3];
                std::snprintf(b, sizeof b, "%02x", static_cast<uint8_t>(0x60 + i * 7));
                hex += b;
              }
              return hex;
            }() + "\n"
            "table 7                 0 of 8 bytes\n"
            "table 8                 0 of 4 bytes\n");
}

// The JSON document describes the file: fed back to `new`, it gives the
// same bytes, and its fields are those the format puts at its offsets.
TEST_F(ConfigToolTest, JsonShowAndNewRoundTrip) {
  // Both kinds are round-tripped: show prints JSON, and new rebuilds the file from it byte for
  // byte.
  for (const Bytes& file : {system_config(), domain_config(linux_guest(256 << 20))}) {
    const std::string path = put("in.cfg", file);
    const RunResult shown = tool({"show", "--format", "json", path});
    ASSERT_EQ(shown.exit_status, 0) << shown.err;
    const auto doc = nlohmann::json::parse(shown.out);
    // "kind" selects which fields to check; 256 MiB appears as the hex string "0x10000000".
    if (doc["kind"] == "system") {
      EXPECT_EQ(doc["revision"], 13);
      EXPECT_EQ(doc["hypervisor_memory_size"], "0x400000");
      EXPECT_EQ(doc["root_domain"]["cpus"], nlohmann::json::array({0, 1, 2, 3, 4, 5, 6, 7}));
    } else {
      EXPECT_EQ(doc["name"], "linux0");
      EXPECT_EQ(doc["memory_regions"][1]["size"], "0x10000000");
    }
    // show's JSON is fed to new unchanged.
    write_file(dir_.file("desc.json"), shown.out);
    const RunResult made = tool({"new", "--from", dir_.file("desc.json"), dir_.file("out.cfg")});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_EQ(made.out, "wrote " + dir_.file("out.cfg") + " (" + std::to_string(file.size()) + " bytes)\n");
    EXPECT_EQ(read_bytes(dir_.file("out.cfg")), file);
  }
}

// `new` from a hand-written description: bytes pinned to the literal
// offsets of the samples builder.
TEST_F(ConfigToolTest, NewWritesTheFormatsBytes) {
  // A sparse description: the CPUs listed as 2 and 3 become mask 0x0C, and sizes may be given with
  // KiB and MiB units. It lists no PCI devices, so the expected bytes set pci_device_count to 0.
  write_file(dir_.file("linux.json"), R"({
    "kind": "domain", "name": "linux0", "cpus": [2, 3], "loader_address": "0x30000000",
    "memory_regions": [
      {"host_start": "0x90000000", "guest_start": "0x30000000", "size": "64 KiB", "flags": "0xb"},
      {"host_start": "0x98000000", "guest_start": "0x48000000", "size": "256 MiB", "flags": "0xf"}]})");
  RunResult r = tool({"new", "--from", dir_.file("linux.json"), dir_.file("linux.cfg")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  DomainOptions expected = linux_guest(256 << 20);
  expected.pci_device_count = 0;
  EXPECT_EQ(read_bytes(dir_.file("linux.cfg")), domain_config(expected));

  // A misspelled key ("cpu") is refused by name rather than ignored.
  write_file(dir_.file("bad.json"), R"({"kind": "domain", "name": "x", "cpu": [1]})");
  r = tool({"new", "--from", dir_.file("bad.json"), dir_.file("bad.cfg")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "tarvex-config: " + dir_.file("bad.json") + ": unknown key \"cpu\"\n");
}

// 64-bit fields beyond 2^53 are hex strings, so a document read back by
// tools that hold numbers as doubles (jq, Python's json when dumping
// through floats elsewhere) still gives the very same file.
TEST_F(ConfigToolTest, JsonDocumentSurvivesJqAndPython) {
  // Values beyond 2^53: a size just below 2^64, host start and flags with the top bit set, and
  // loader address 2^53 + 1, the first integer a double cannot hold; the system configuration has
  // all 64 bits of its memory size set.
  DomainOptions d = linux_guest(0xFFFFFFFFFFFFF000);
  d.regions[0].host_start = 0x8000000000000001;
  d.regions[0].flags = 0x8000000000000003;
  d.loader_address = 0x20000000000001;  // 2^53 + 1
  SystemOptions s;
  s.hypervisor_memory_size = 0xFFFFFFFFFFFFFFFF;
  for (const Bytes& file : {domain_config(d), system_config(s)}) {
    const std::string path = put("wide.cfg", file);
    const RunResult shown = tool({"show", "--format", "json", path});
    ASSERT_EQ(shown.exit_status, 0) << shown.err;
    // show's document starts with format_version 2 and then kind.
    EXPECT_EQ(shown.out.rfind("{\n  \"format_version\": 2,\n  \"kind\": ", 0), 0u) << shown.out;
    write_file(dir_.file("shown.json"), shown.out);

    // jq's output must equal show's text exactly, so show's layout matches jq's default
    // formatting.
    const RunResult jq = run({"jq", ".", dir_.file("shown.json")});
    ASSERT_EQ(jq.exit_status, 0) << jq.err;
    EXPECT_EQ(jq.out, shown.out);  // not a digit changed
    // Python reindents with indent=1, so its text differs, but it must still rebuild the same
    // file.
    const RunResult python = run({"/usr/bin/python3", "-c",
                                  "import json, sys; json.dump(json.load(sys.stdin), sys.stdout, indent=1)"},
                                 {.stdin_text = shown.out});
    ASSERT_EQ(python.exit_status, 0) << python.err;

    for (const std::string& text : {jq.out, python.out}) {
      // Read from standard input, as a pipe from those tools gives it.
      const RunResult made = run({build_path("tools/config/tarvex-config"), "new", "--from", "-",
                                  dir_.file("back.cfg")},
                                 {.stdin_text = text});
      // With "--from -" new reads the description from standard input, filled here with the jq or
      // Python text.
      ASSERT_EQ(made.exit_status, 0) << made.err;
      EXPECT_EQ(read_bytes(dir_.file("back.cfg")), file);
    }
  }
}

// What `new` refuses, each with one line that says where and why, status 1
// and no file written; none of them may take long or crash.
TEST_F(ConfigToolTest, NewRefusesBadDescriptionsWithPlace) {
  // `deep` nests 60000 arrays and is refused at depth 33; `many` puts 2^21 + 1 zeros in "cpus".
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  std::string many = R"({"kind":"domain","cpus":[)";
  for (int i = 0; i < (1 << 21); ++i) many += "0,";
  many += "0]}";
  // `name` labels the case in SCOPED_TRACE; `why` is what follows "tarvex-config: FILE: " on
  // stderr.
  const struct {
    const char* name;
    std::string json;
    std::string why;
  } cases[] = {
      {"SyntaxError", "{\n  \"kind\": \"domain\",\n  \"name\": \"x\",,\n}",
       "not valid JSON at line 3, column 15: syntax error while parsing object key - unexpected ','; "
       "expected string literal"},
      {"Truncated", "{\"kind\": \"domain\"", "not valid JSON at line 1, column 18: syntax error while "
                                                 "parsing object - unexpected end of input; expected '}'"},
      {"Deep", deep, "nested more than 32 levels deep at line 1, column 33, not a description"},
      // Each value costs the parser far more than its two bytes of text.
      {"ManyValues", many, "the description holds 2097154 values, more than the 2097152 a description may have"},
      {"DeepInsideAString", "{\"kind\": \"domain\", \"name\": \"" + std::string(40, '[') + "\"}",
       "\"name\" has 40 bytes, at most 32 fit"},
      // A CPU number sets the size of the CPU set: 512 MiB for this one.
      {"HugeCpu", R"({"kind":"domain","cpus":[4294967294]})",
       "CPU 4294967294 would make the file larger than 16 MiB, the most a configuration may have"},
      {"HugeCpuSetSize", R"({"kind":"domain","cpu_set_size":16777217})",
       "\"cpu_set_size\" is 16777217, more than its field holds"},
      {"LaterVersion", R"({"format_version": 3, "kind":"domain"})",
       "\"format_version\" is 3; this tarvex-config reads versions 1 to 2"},
      // Numbers: none may end the program or be read as another number.
      {"NumberBeyondDouble", R"({"kind":"domain","id":1e400})",
       "\"id\" is 1e400 at line 1, column 23: numbers here are whole, from 0 to 18446744073709551615"},
      {"NumberBeyond64Bits", R"({"kind":"domain","loader_address":18446744073709551616})",
       "\"loader_address\" is 18446744073709551616 at line 1, column 35: numbers here are whole, from 0 to "
       "18446744073709551615"},
      {"NegativeZero", R"({"kind":"domain","memory_regions":[{"size":-0}]})",
       "\"size\" is -0 at line 1, column 44: numbers here are whole, from 0 to 18446744073709551615"},
      {"Negative", R"({"kind":"domain","cpus":[-1]})", "\"cpus\" holds -1, not a CPU number"},
      {"Fraction", R"({"kind":"domain","flags":1.5})", "\"flags\" is not a number: 1.5"},
  };
  // For each case: status 1, exactly that one line, no output file, and a peak resident size under
  // 256 MiB (256 * 1024 KiB).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_.file("bad.json"), c.json);
    const RunResult r = tool({"new", "--from", dir_.file("bad.json"), dir_.file("bad.cfg")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "tarvex-config: " + dir_.file("bad.json") + ": " + c.why + "\n");
    EXPECT_LT(r.max_rss_kib, 256 * 1024);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("bad.cfg")));
  }
}

// OUT is replaced by a new file: a link there is replaced, not written
// through, and a full disk leaves the old OUT whole.
TEST_F(ConfigToolTest, NewReplacesOutAsAWhole) {
  // link.cfg is a symbolic link to victim. After new, victim still holds its text and link.cfg is
  // a regular file with the new bytes.
  write_file(dir_.file("victim"), "precious\n");
  std::filesystem::create_symlink(dir_.file("victim"), dir_.file("link.cfg"));
  write_file(dir_.file("desc.json"), R"({"kind":"domain","name":"vm"})");
  const RunResult r = tool({"new", "--from", dir_.file("desc.json"), dir_.file("link.cfg")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The expected file is a domain named vm with an empty CPU set and no regions, as a description
  // giving only kind and name yields.
  DomainOptions vm;
  vm.name = "vm";
  vm.cpu_set = {};
  vm.regions.clear();
  EXPECT_EQ(read_text_file(dir_.file("victim")), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("link.cfg")));
  EXPECT_EQ(read_bytes(dir_.file("link.cfg")), domain_config(vm));
}

TEST_F(ConfigToolTest, NewOnAFullDiskKeepsTheOldFile) {
  // A 256 KiB file system mounted in a private mount namespace (nothing
  // outside it sees the mount) on a directory of this test; the
  // description asks for a 1 MiB CPU set.
  std::vector<std::string> unshare = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  // Without root the namespace needs --map-root-user; the probe runs /bin/true to skip the test
  // where such a namespace cannot be made.
  if (::geteuid() != 0) unshare.insert(unshare.begin() + 1, "--map-root-user");
  std::vector<std::string> probe = unshare;
  probe.push_back("/bin/true");
  if (!std::filesystem::exists(unshare[0]) || run(probe).exit_status != 0)
    GTEST_SKIP() << "cannot make a private mount namespace here (unshare --mount)";

  const std::string full = dir_.file("full");
  std::filesystem::create_directory(full);
  const Bytes old_cfg = domain_config(linux_guest(64 << 20));
  put("old.cfg", old_cfg);
  write_file(dir_.file("big.json"), R"({"kind":"domain","cpu_set_size":1048576})");
  // $1 is the mount point, $2 this test's directory and $3 the tool. Status 77 means the mount
  // failed and 78 the copy; status, stderr, the file afterwards and the names on the tmpfs are
  // saved in $2, since the mount is gone once the namespace ends.
  const char* script = R"(
    mount -t tmpfs -o size=256k tvx-full "$1" || exit 77
    cp "$2/old.cfg" "$1/dom.cfg" || exit 78
    "$3" new --from "$2/big.json" "$1/dom.cfg" 2>"$2/err"
    echo $? >"$2/status"
    cp "$1/dom.cfg" "$2/after.cfg"
    ls -A "$1" >"$2/names"
  )";
  std::vector<std::string> argv = unshare;
  // "sh" becomes $0, so the three paths land in $1, $2 and $3.
  argv.insert(argv.end(), {"/bin/sh", "-c", script, "sh", full, dir_.path(), build_path("tools/config/tarvex-config")});
  const RunResult r = run(argv);
  if (r.exit_status == 77) GTEST_SKIP() << "cannot mount a small tmpfs in the namespace: " << r.err;
  ASSERT_EQ(r.exit_status, 0) << r.err;

  // new exits 1 naming ENOSPC, dom.cfg keeps its old bytes, and only dom.cfg is left on the tmpfs.
  EXPECT_EQ(read_text_file(dir_.file("status")), "1\n");
  EXPECT_EQ(read_text_file(dir_.file("err")),
            "tarvex-config: cannot write " + full + "/dom.cfg: No space left on device (os error 28)\n");
  EXPECT_EQ(read_bytes(dir_.file("after.cfg")), old_cfg);
  EXPECT_EQ(read_text_file(dir_.file("names")), "dom.cfg\n") << "a temporary file was left behind";
}

// Within bounds: a description of many regions stops at the size the
// daemon takes, and a CPU set of 4 MiB (which check accepts) is refused
// by show instead of printing 32 million numbers.
TEST_F(ConfigToolTest, ShowAndNewStayWithinBounds) {
  // One "{}" per 32 bytes of 16 MiB gives 524288 regions plus the first one: 524289, beyond the 16
  // MiB bound.
  std::string regions = R"({"kind":"domain","memory_regions":[{})";
  for (int i = 0; i < (16 << 20) / 32; ++i) regions += ",{}";
  write_file(dir_.file("regions.json"), regions + "]}");
  RunResult r = tool({"new", "--from", dir_.file("regions.json"), dir_.file("regions.cfg")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "tarvex-config: " + dir_.file("regions.json") +
                       ": 524289 memory regions would make the file larger than 16 MiB, the most a "
                       "configuration may have\n");

  DomainOptions d;
  d.regions.clear();
  // 4 MiB of 0xFF sets 4 << 20 * 8 = 33554432 CPUs, more than the 1048576 show prints; both
  // formats refuse with status 1 and no stdout.
  d.cpu_set = Bytes(4 << 20, 0xFF);
  const std::string big = put("bigcpus.cfg", domain_config(d));
  for (const char* format : {"json", "text"}) {
    r = tool({"show", "--format", format, big});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarvex-config: " + big + ": holds 33554432 CPUs, memory regions and table entries, "
                                               "more than the 1048576 show prints (check reads it)\n");
  }
  // Exactly at the bound it prints.
  d.cpu_set = Bytes(1 << 17, 0xFF);
  // 1 << 17 bytes of 0xFF is 1048576 CPUs, exactly the bound, and is printed.
  r = tool({"show", "--format", "json", put("edge.cfg", domain_config(d))});
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(ConfigToolTest, VersionAndStandardInput) {
  RunResult r = tool({"--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "tarvex-config version: tarvex_v2.1\n");
  // "-" reads standard input; the six bytes are the system signature (check's line below quotes
  // it), so the input is judged as a system configuration and is too short for its 528-byte fixed
  // part.
  r = run({build_path("tools/config/tarvex-config"), "show", "-"}, {.stdin_text = "JHSYST"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "tarvex-config: -: system configuration: file is 6 bytes, needs 528 for its fixed part\n");
}

TEST_F(ConfigToolTest, CheckStatusesAndLines) {
  // The revision byte, at offset 6, is set to 12.
  Bytes revision12 = system_config();
  revision12[6] = 12;
  const std::string good = put("system.cfg", system_config());
  const std::string bad = put("rev12.cfg", revision12);

  // An accepted file prints its ok lines and "accepted" with status 0; a refused one prints a FAIL
  // line, what the daemon's Enable would answer, and "refused" with status 1.
  RunResult r = tool({"check", good});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "ok   signature \"JHSYST\", revision 13\n"
            "ok   size: 561 bytes hold the fixed part and the root domain's tables (561 bytes)\n"
            "ok   hypervisor memory 4 MiB holds the configuration, 4.0 MiB left for the firmware and its "
            "per-CPU data\n" +
                good + ": accepted\n");

  r = tool({"check", bad});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "FAIL revision 12, only 13 is accepted\n"
            "       Enable answers -22 with \"tarvex: Configuration revision mismatch\"\n" +
                bad + ": refused\n");

  // Usage errors exit 2 with the usage text on stderr: no file, a lone --kernel, an unknown
  // option, show without a file, and an unknown command.
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{"check"}, {"check", good, "--kernel", "Image"}, {"check", good, "--nope", "1"},
        {"show"}, {"frobnicate"}}) {
    r = tool(usage);
    EXPECT_EQ(r.exit_status, 2) << usage.back();
    EXPECT_NE(r.err.find("usage: tarvex-config show FILE"), std::string::npos) << r.err;
  }
  // A complete boot set with a system configuration also exits 2; only the first stderr line is
  // compared.
  r = tool({"check", good, "--kernel", "Image", "--dtb", "x.dtb"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "tarvex-config: a boot set goes with a domain configuration, " + good + " is a system configuration");
}

// The demo's first Linux configuration: a 64 MiB region, and a kernel the
// size of Debian's arm64 Image.
TEST_F(ConfigToolTest, CheckSaysWhyABootSetDoesNotFit) {
  // A 33 MiB kernel of zeros and a 4 MiB initrd; the device tree is compiled with dtc from the
  // given source.
  Bytes kernel(33 << 20, 0);
  kernel[8] = 0;  // text_offset 0
  const std::string kernel_path = put("Image", kernel);
  const std::string initrd = put("initrd", Bytes(4 << 20, 7));
  const std::string dtb = put("guest.dtb", dtc_compile("/dts-v1/; / { #address-cells = <2>; #size-cells = <2>; "
                                                       "memory { }; chosen { }; };"));
  const std::vector<std::string> boot = {"--kernel", kernel_path, "--dtb", dtb, "--initrd", initrd, "--cmd", "quiet"};

  // In a 64 MiB region the kernel's 68.0 MiB does not fit, and check says region #1 is 4.0 MiB
  // short.
  std::vector<std::string> args = {"check", put("small.cfg", domain_config(linux_guest(64 << 20)))};
  args.insert(args.end(), boot.begin(), boot.end());
  RunResult r = tool(args);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("FAIL linux layout: kernel needs 68.0 MiB in one usable region, none has it "
                       "(\"No space to load images\")\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("       region #1 at 0x0000000048000000: has 64 MiB, 4.0 MiB short\n"), std::string::npos)
      << r.out;

  // The same boot set with a 256 MiB second region fits, and check exits 0.
  args[1] = put("roomy.cfg", domain_config(linux_guest(256 << 20)));
  r = tool(args);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_NE(r.out.find("ok   linux layout: region #1 at 0x0000000048000000 (256 MiB) holds the boot set"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace tarvex::test
