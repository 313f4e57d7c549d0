// "start --type linux" end to end: the real tool and the real daemon on
// devsim. The boot set is read back from devsim's guest memory image: the
// loader, the decompressed kernel, a device tree that fdtget reads with the
// domain's memory, command line and ramdisk range, the ramdisk and the
// loader's parameter text.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/e2e/cli_fixture.h"
#include "tests/support/daemon_runner.h"
#include "tests/support/dt_tools.h"
#include "tests/support/file_swap.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

constexpr uint32_t kGuestId = 1;  // the first guest the daemon creates
// The loader and the parameter text share the first region, which starts here and is 0x10000 long;
// the parameter text goes 4096 bytes in, at 0x30001000, as the printed "params addr" shows.
constexpr uint64_t kLoaderAddr = 0x30000000;
// The device tree is placed at this address, so the tests find it at the region's start; fdtget
// shows the range as "0 40000000 0 4000000".
constexpr uint64_t kRegionStart = 0x40000000;
constexpr uint64_t kRegionSize = 0x4000000;  // 64 MiB
// The tree's /chosen bootargs must read back as exactly this text.
constexpr char kCmdLine[] = "console=ttyAMA0 root=/dev/ram rdinit=/init";

// read_guest returns a std::string, so Bytes are turned into text to compare guest memory with a
// file's contents.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An arm64 Image stand-in: text_offset 0x80000 at byte 8, then a pattern.
Bytes fake_kernel() {
  // 300000 bytes round up to 0x4a000 at a 4 KiB granule (0x493e0 → 0x4a000), which is the K that
  // kRamdiskAddr and the printed empty-ramdisk address are derived from.
  Bytes k = binary_image(300000, 9);
  const uint64_t text_offset = 0x80000;
  // Little-endian: byte i holds bits 8i..8i+7, so 0x80000 puts 0x08 at k[10] and zeros in the
  // other seven bytes.
  for (int i = 0; i < 8; ++i) k[8 + i] = static_cast<uint8_t>(text_offset >> (8 * i));
  return k;
}

class LinuxStart : public CliTest {
 protected:
  void SetUp() override {
    loader_ = build_path("cli/libexec/tarvex/linux-loader.bin");
    // Skips, rather than fails, when the build made no loader.
    if (!std::filesystem::exists(loader_))
      GTEST_SKIP() << "no reference loader at " << loader_ << " (AArch64 cross binutils missing)";
    // A firmware image is written into the sandbox before the daemon is started.
    write_bytes(sandbox_.path("lib/firmware/tarvex.bin"), firmware_image());
    std::string why;
    ASSERT_TRUE(server_.start(&why)) << why;

    DomainOptions d;
    d.name = "linux0";
    d.loader_address = kLoaderAddr;
    // The first region takes the loader and the parameter text; the second, 64 MiB one takes the
    // tree, the kernel and the ramdisk.
    d.regions = {SampleRegion{0x80000000, kLoaderAddr, 0x10000, 0x0B},
                 SampleRegion{0x90000000, kRegionStart, kRegionSize, kUsableRegionFlags}};
    pconf_bytes_ = system_config();
    gconf_bytes_ = domain_config(d);
    kernel_ = fake_kernel();
    dtb_bytes_ = dtc_compile_file(source_path("cli/src/testdata/guest.dts"));
    initrd_bytes_ = binary_image(5000, 3);
    pconf_ = file("p.cfg", pconf_bytes_);
    gconf_ = file("g.cfg", gconf_bytes_);
    file("Image", kernel_);
    // gzip -n leaves out the name and the time stamp and replaces Image with Image.gz, so the tool
    // gets only the compressed kernel, while kernel_ keeps the plain bytes the guest must hold.
    ASSERT_EQ(run({"gzip", "-n", sandbox_.path("Image")}).exit_status, 0);
    kernel_gz_ = sandbox_.path("Image.gz");
    dtb_ = file("guest.dtb", dtb_bytes_);
    initrd_ = file("initrd", initrd_bytes_);
  }

  // std::map sorts its keys, so argv always comes out as --cmd, --dtb, --gconf, --initrd,
  // --kernel, --pconf, --type; parse_line walks the same map, so the expected parse line matches.
  // An empty initrd still passes the option, with an empty value.
  std::map<std::string, std::string> options(const std::string& initrd) const {
    return {{"--type", "linux"}, {"--pconf", pconf_},   {"--gconf", gconf_},
            {"--kernel", kernel_gz_}, {"--dtb", dtb_}, {"--initrd", initrd},
            {"--cmd", kCmdLine}};
  }

  RunResult cli(const std::map<std::string, std::string>& opts, bool with_libexecdir = true,
                const std::map<std::string, std::string>& extra_env = {}) {
    std::vector<std::string> argv{cli_path(), "start"};
    for (const auto& [k, v] : opts) {
      argv.push_back(k);
      argv.push_back(v);
    }
    RunOptions ro;
    ro.env = sandbox_.env();
    // Without libexecdir the tool has to fall back to its fixed loader path, which the
    // empty-ramdisk test relies on.
    if (with_libexecdir) ro.env["libexecdir"] = build_path("cli/libexec");
    else ro.unset_env.push_back("libexecdir");
    // Extra variables are applied last, so they override the sandbox's own.
    for (const auto& [k, v] : extra_env) ro.env[k] = v;
    ro.timeout_seconds = 60;
    return run(argv, ro);
  }

  std::string parse_line(const std::map<std::string, std::string>& opts) const {
    std::vector<std::string> words{cli_path(), "start"};
    for (const auto& [k, v] : opts) words.insert(words.end(), {k, v});
    // The line the tool prints for its parsed arguments, built from the same word order that cli
    // passes.
    return parse_args_line(words);
  }

  std::string guest(uint64_t addr, std::size_t len) const {
    // Reads len bytes at guest-physical addr from devsim's memory image of guest 1.
    return sandbox_.read_guest(kGuestId, addr, len);
  }

  // Loads the daemon acknowledged, as the driver saw them: (target, size).
  std::vector<std::pair<std::string, std::string>> loads() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Journal order is load order; fields.at throws if an entry lacks "target" or "size".
    for (const JournalEntry& e : sandbox_.journal())
      if (e.request == "tarvex_domain_load_info_ioctl")
        out.emplace_back(e.fields.at("target"), e.fields.at("size"));
    return out;
  }

  // sandbox_ comes from the CliTest base, which is constructed before this member, so the runner
  // gets a sandbox that already exists.
  DaemonRunner server_{sandbox_};
  std::string loader_, pconf_, gconf_, kernel_gz_, dtb_, initrd_;
  Bytes pconf_bytes_, gconf_bytes_, kernel_, dtb_bytes_, initrd_bytes_;
};

// With a 300000-byte kernel (K = 0x4a000), text_offset 0x80000 and a
// ramdisk, the tree sits at the region's start, the kernel at the next
// 2 MiB boundary + text_offset, the ramdisk 2K above the kernel.
constexpr uint64_t kKernelAddr = 0x40280000;
// 0x40280000 + 2 × 0x4a000 = 0x40314000, the "initrd addr" the tool prints.
constexpr uint64_t kRamdiskAddr = kKernelAddr + 2 * 0x4a000;
// 32 characters; sizeof adds the NUL, so the guest check also needs a zero byte right after the
// text, while the load itself is 32 bytes.
constexpr char kParams[] = "kernel=0x40280000 dtb=0x40000000";

TEST_F(LinuxStart, PlacesTheWholeBootSetAndStartsTheDomain) {
  TARVEX_NEEDS_DEVSIM("the load requests' decoded targets and sizes");
  const auto opts = options(initrd_);
  const RunResult r = cli(opts);
  const Bytes loader = read_bytes(loader_);
  // Five loads in order: loader, kernel and tree after the loader's length line, then ramdisk and
  // parameter text after the ramdisk's length line.
  const std::string load = "new driver load ioctl\n\n" + ack_line(0);
  EXPECT_EQ(r.out,
            parse_line(opts) + "LinuxDomainCmd start\n" + len_line(gconf_, gconf_bytes_.size()) +
                len_line(dtb_, dtb_bytes_.size()) + "dtb version 17\n" +
                len_line(pconf_, pconf_bytes_.size()) + "new driver enable ioctl\n\n" + ack_line(0) +
                "pcie_demo: bind\nChild exited with status: exit status: 0\n" +
                "pcie_demo: hold on\nsuccessfully\ntarvex hold over.\n" +
                len_line(gconf_, gconf_bytes_.size()) + "new driver create ioctl\n\n" + ack_line(0) +
                "loader addr: 0x30000000\nkernel addr: 0x40280000\ndtb addr: 0x40000000\n"
                "initrd addr: 0x40314000\nparams addr: 0x30001000\n" +
                len_line(build_path("cli/libexec/tarvex/linux-loader.bin"), loader.size()) + load +
                load + load + len_line(initrd_, initrd_bytes_.size()) + load + load +
                "new driver start ioctl\n\n" + ack_line(0));
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.exit_status, 0);

  EXPECT_EQ(guest(kLoaderAddr, loader.size()), as_text(loader));
  EXPECT_EQ(guest(kKernelAddr, kernel_.size()), as_text(kernel_));
  EXPECT_EQ(guest(kRamdiskAddr, initrd_bytes_.size()), as_text(initrd_bytes_));
  // Compares 33 bytes, so the byte after the parameter text must read as zero.
  EXPECT_EQ(guest(kLoaderAddr + 4096, sizeof kParams), std::string(kParams, sizeof kParams));
  EXPECT_EQ(loads().back(), (std::pair<std::string, std::string>{"0x30001000", "32"}))
      << "the parameter text goes without a NUL";

  // The device tree: its own header says how long it is.
  const std::string head = guest(kRegionStart, 8);
  // A flattened tree's totalsize is the big-endian word at bytes 4..7 of its header.
  const std::size_t total = (uint8_t(head[4]) << 24) | (uint8_t(head[5]) << 16) |
                            (uint8_t(head[6]) << 8) | uint8_t(head[7]);
  const Bytes dtb = as_bytes(guest(kRegionStart, total));
  // Two address cells and two size cells: kRegionStart and kRegionSize, each as a 64-bit pair.
  EXPECT_EQ(fdtget(dtb, "/memory", "reg"), "0 40000000 0 4000000");
  EXPECT_EQ(fdtget(dtb, "/memory", "device_type", "s"), "memory");
  EXPECT_EQ(fdtget(dtb, "/chosen", "bootargs", "s"), kCmdLine);
  EXPECT_EQ(fdtget(dtb, "/chosen", "linux,initrd-start"), "0 40314000");
  // Ramdisk start plus its 5000 (0x1388) bytes: 0x40314000 + 0x1388 = 0x40315388.
  EXPECT_EQ(fdtget(dtb, "/chosen", "linux,initrd-end"), "0 40315388");
  // A node from guest.dts has to survive the tool's edits.
  EXPECT_EQ(fdtget(dtb, "/uart@9000000", "compatible", "s"), "arm,pl011 arm,primecell");

  EXPECT_EQ(sandbox_.journal_requests().back(), "tarvex_domain_start_info_ioctl");
}

TEST_F(LinuxStart, EmptyInitrdMeansFourLoadsAndTheFixedLoaderPath) {
  TARVEX_NEEDS_DEVSIM("the load requests' decoded targets and sizes");
  // Without libexecdir the loader comes from the fixed path, which devsim
  // redirects into the sandbox.
  std::filesystem::create_directories(sandbox_.path("usr/local/libexec/tarvex"));
  // 512 bytes, so the load size and the printed length show which loader was used.
  const Bytes other_loader = binary_image(512, 5);
  file("usr/local/libexec/tarvex/linux-loader.bin", other_loader);

  const RunResult r = cli(options(""), /*with_libexecdir=*/false);
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  // With no ramdisk the printed address is just kernel + K: 0x40280000 + 0x4a000 = 0x402ca000.
  EXPECT_NE(r.out.find("initrd addr: 0x402ca000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/usr/local/libexec/tarvex/linux-loader.bin file len: Ok(512)\n"),
            std::string::npos)
      << r.out;
  // The tree's size depends on the tool's edits, so its entry is taken from the load itself; what
  // is checked is its target and its place among the four loads.
  EXPECT_EQ(loads(), (std::vector<std::pair<std::string, std::string>>{
                         {"0x30000000", "512"},
                         {"0x40280000", std::to_string(kernel_.size())},
                         {"0x40000000", loads()[2].second},
                         {"0x30001000", "32"}}));
  EXPECT_EQ(guest(kLoaderAddr, 512), as_text(other_loader));
  // Reads the tree back by the size it was loaded with.
  const Bytes dtb = as_bytes(guest(kRegionStart, std::stoul(loads()[2].second)));
  // No linux,initrd-start property is written, so fdtget reports a failure.
  EXPECT_NE(fdtget(dtb, "/chosen", "linux,initrd-start").find("fdtget failed"), std::string::npos);
  EXPECT_EQ(fdtget(dtb, "/chosen", "bootargs", "s"), kCmdLine);
}

TEST_F(LinuxStart, MissingInitrdOptionOnlyPrintsTheUsage) {
  auto opts = options(initrd_);
  opts.erase("--initrd");
  const RunResult r = cli(opts);
  // The usage text counts as success, yet no file is read and the daemon gets no request.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find("Usage: ")), parse_line(opts) + "LinuxDomainCmd start\n");
  EXPECT_EQ(r.out.find("file len"), std::string::npos);
  EXPECT_TRUE(sandbox_.journal_requests().empty());
}

TEST_F(LinuxStart, BootSetProblemsSendNothingToTheDaemon) {
  DomainOptions small;
  small.loader_address = kLoaderAddr;
  // Only 2 MiB: the kernel's place, the next 2 MiB boundary + 0x80000 = 0x40280000, lies past the
  // region's end at 0x40200000.
  small.regions = {SampleRegion{0x90000000, kRegionStart, 0x200000, kUsableRegionFlags}};
  const std::string small_gconf = file("small.cfg", domain_config(small));
  Bytes old_dtb = dtb_bytes_;
  // The header's version is the big-endian word at bytes 20..23; setting its low byte gives
  // version 16, which the tool echoes before refusing.
  old_dtb[23] = 16;
  Bytes no_root = dtb_bytes_;
  // Byte 11 is the low byte of off_dt_struct, so this overwrites the first byte of the first
  // structure token.
  no_root[no_root[11]] = 0xFF;  // first structure token (off_dt_struct < 256)
  DomainOptions bad_name;
  // "linux" takes bytes 0..4, so the escape byte sits at byte 5 of the name field.
  bad_name.name = "linux\x1b[2J";
  const std::string bad_name_gconf = file("bad-name.cfg", domain_config(bad_name));

  // tail must end stdout; err must match stderr exactly.
  struct Case { const char* what; std::string key, value; int status; std::string tail, err; };
  const std::vector<Case> cases = {
      {"kernel missing", "--kernel", sandbox_.path("none"), 1, "",
       "read file " + sandbox_.path("none") + " fail: No such file or directory (os error 2)\n"},
      {"device tree without a root node", "--dtb", file("bad.dtb", no_root), 1,
       "dtb version 17\nInvalid DTB\n", ""},
      {"device tree too old", "--dtb", file("old.dtb", old_dtb), 1,
       "dtb version 16\nUnsupported DTB version 16\n", ""},
      {"no space", "--gconf", small_gconf, 1, "No space to load images\n", ""},
      {"name with a control character", "--gconf", bad_name_gconf, 101, "",
       "invalid: the name in " + bad_name_gconf +
           " holds a control character (byte 5 of the name field)\n"},
  };
  for (const Case& c : cases) {
    auto opts = options(initrd_);
    // Each case changes one option of an otherwise valid start, so only that problem is in play.
    opts[c.key] = c.value;
    const RunResult r = cli(opts);
    EXPECT_EQ(r.exit_status, c.status) << c.what;
    EXPECT_TRUE(r.out.ends_with(c.tail)) << c.what << ":\n" << r.out;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  EXPECT_TRUE(sandbox_.journal_requests().empty());
  // The daemon's log holds no handle_connection, so not one client even connected.
  EXPECT_EQ(server_.out().find("handle_connection"), std::string::npos) << server_.out();
}

// Each file of the boot set replaced while "pcie_demo hold on" runs, after
// the boot set was checked and before anything of it is sent. The guest
// must get what was checked: the kernel and ramdisk as they were, and a
// tree whose ramdisk range ends where the loaded ramdisk ends. The ramdisk
// is the one file streamed from its descriptor, so a rewrite in place is
// refused before it is sent; every other case prints what an unchanged
// start prints.
TEST_F(LinuxStart, FilesReplacedAfterTheCheckLeaveTheCheckedBootSet) {
  TARVEX_NEEDS_DEVSIM("the guest's memory read back");
  const auto opts = options(initrd_);
  // The unchanged start whose stdout every other run must repeat.
  const RunResult reference = cli(opts);
  ASSERT_EQ(reference.exit_status, 0) << reference.out << reference.err;
  // The reference domain is stopped so each run below begins with no domain.
  ASSERT_EQ(run_cli(sandbox_, {"stop", "--id", "1"}).exit_status, 0);

  const std::string bigger = file("bigger", binary_image(3000000, 7));
  // Only the compressed kernel is on disk, so its bytes are read from the file itself.
  const std::pair<std::string, Bytes> originals[] = {
      {gconf_, gconf_bytes_}, {kernel_gz_, read_bytes(kernel_gz_)}, {dtb_, dtb_bytes_}, {initrd_, initrd_bytes_}};
  const std::string initrd_len = len_line(initrd_, initrd_bytes_.size());
  for (const auto& [path, bytes] : originals) {
    for (Change how : {Change::Renamed, Change::InPlace}) {
      const std::string what = path + (how == Change::Renamed ? " renamed over" : " rewritten in place");
      // Each run restores all four files, because the run before left one of them replaced.
      for (const auto& [p, b] : originals) write_bytes(p, b);
      const std::size_t loads_before = loads().size();
      // The replacement happens while pcie_demo holds, after the check and before any load.
      const RunResult r = cli(opts, true, swapping_pcie_demo(sandbox_, "hold on", change_command(how, path, bigger)));
      ASSERT_EQ(read_bytes(path).size(), 3000000u) << what << ": the file was not replaced";
      if (path == initrd_ && how == Change::InPlace) {
        // Everything up to the ramdisk's length line is as in the reference; the ramdisk is then
        // read at its new size and refused.
        EXPECT_EQ(r.out, reference.out.substr(0, reference.out.find(initrd_len)) + len_line(initrd_, 3000000) +
                             "read file " + initrd_ +
                             " fail: changed after it was checked (5000 bytes when checked, 3000000 now); nothing "
                             "of it was loaded, and domain linux0 stays created, not started (tarvex_cli stop "
                             "--name linux0 clears it)\n")
            << what;
        EXPECT_EQ(r.exit_status, 1) << what;
        // The ramdisk and parameter loads never happen.
        EXPECT_EQ(loads().size() - loads_before, 3u) << what;  // loader, kernel, device tree
        EXPECT_EQ(read_text_file(sandbox_.path("sys/devices/tarvex/domains/1/state")), "created\n") << what;
        // The created domain is cleared, as the message advises, so the next run starts with no
        // domain.
        EXPECT_EQ(run_cli(sandbox_, {"stop", "--name", "linux0"}).exit_status, 0) << what;
        continue;
      }
      EXPECT_EQ(r.out, reference.out) << what;
      ASSERT_EQ(r.exit_status, 0) << what << r.err;
      EXPECT_EQ(guest(kKernelAddr, kernel_.size()), as_text(kernel_)) << what;
      EXPECT_EQ(guest(kRamdiskAddr, initrd_bytes_.size()), as_text(initrd_bytes_)) << what;
      // Second to last is the ramdisk, since the parameter text is loaded last; it has the checked
      // size, 5000.
      EXPECT_EQ(loads()[loads().size() - 2], (std::pair<std::string, std::string>{"0x40314000", "5000"})) << what;
      const std::string head = guest(kRegionStart, 8);
      // Only the low two bytes of totalsize are read, which is enough while the tree is under 64
      // KiB.
      const Bytes dtb = as_bytes(guest(kRegionStart, (uint8_t(head[6]) << 8) | uint8_t(head[7])));
      EXPECT_EQ(fdtget(dtb, "/chosen", "linux,initrd-end"), "0 40315388") << what;  // start + 5000
      EXPECT_EQ(fdtget(dtb, "/uart@9000000", "compatible", "s"), "arm,pl011 arm,primecell") << what;
      // Only the first six bytes are compared.
      EXPECT_EQ(read_text_file(sandbox_.path("sys/devices/tarvex/domains/1/name")).substr(0, 6), "linux0") << what;
      EXPECT_EQ(run_cli(sandbox_, {"stop", "--id", "1"}).exit_status, 0) << what;
    }
  }
}

// A gzip bomb: 512 MiB of zeros in half a megabyte. Decoding stops once the
// output outgrows the largest usable region (64 MiB) instead of holding it
// all; the refusal is the one for a kernel that does not fit.
TEST_F(LinuxStart, GzipBombIsRefusedOnceItOutgrowsTheRegion) {
  const std::string zeros = sandbox_.path("zeros"), bomb = sandbox_.path("bomb.gz");
  // truncate makes a 512 MiB file of zeros without writing them.
  ASSERT_EQ(run({"truncate", "-s", "512M", zeros}).exit_status, 0);
  // $0 and $1 carry the two paths into sh, so the redirection takes them as they are.
  ASSERT_EQ(run({"sh", "-c", "gzip -1 -n -c \"$0\" > \"$1\"", zeros, bomb}).exit_status, 0);
  auto opts = options(initrd_);
  opts["--kernel"] = bomb;
  const RunResult r = cli(opts);
  EXPECT_EQ(r.exit_status, 1);
  // Nothing follows the gconf line but the refusal, so the kernel is refused before the tree is
  // read.
  EXPECT_TRUE(r.out.ends_with("LinuxDomainCmd start\n" + gconf_ + " file len: Ok(" +
                              std::to_string(gconf_bytes_.size()) + ")\nNo space to load images\n"))
      << r.out;
  EXPECT_EQ(r.err, "");
  // 256 MiB is half of the bomb's output, so the whole output was never held.
  EXPECT_LT(r.max_rss_kib, 256 * 1024);
  EXPECT_TRUE(sandbox_.journal_requests().empty());
  EXPECT_EQ(server_.out().find("handle_connection"), std::string::npos) << server_.out();
}

}  // namespace
}  // namespace tarvex::test
