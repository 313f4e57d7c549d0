/*
 * Runs ARM64::setup and prepare_boot_set over files written to a temporary directory: a fake
 * kernel with a chosen text_offset, a device tree compiled from a test source, a ramdisk and a
 * three-region domain. The fixture's defaults give one known layout. Each test changes one
 * argument or region and checks the addresses, the patched tree as fdtget reads it, the printed
 * lines, or the ExitRequest's status, stream and text. gunzip_fd is tested on its own, on gzip
 * files built here with zlib.
 */
#include "cli/src/arm64.h"
#include "cli/src/boot_set.h"
#include "cli/src/gzip_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "tests/support/dt_tools.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tarvex {
namespace {

using test::Bytes;
constexpr uint64_t kMiB = 0x100000;

// 16 + MAX_WBITS makes deflate write a gzip header and trailer, so the result is one gzip member.
// The buffer is compressBound plus headroom, so a single Z_FINISH call completes the stream.
Bytes gzip(const Bytes& raw) {
  uLongf len = compressBound(raw.size()) + 64;
  Bytes out(len);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<uint8_t*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A fake kernel: an arm64 Image header with `text_offset`, then a pattern.
Bytes kernel_image(std::size_t len, uint64_t text_offset) {
  Bytes k(len);
  // The pattern makes any shifted or truncated copy compare unequal. text_offset then goes
  // little-endian into bytes 8-15, as far as len reaches.
  for (std::size_t i = 0; i < len; ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int i = 0; i < 8 && 8 + i < static_cast<int>(len); ++i)
    k[8 + i] = static_cast<uint8_t>(text_offset >> (8 * i));
  return k;
}

class Arm64Setup : public ::testing::Test {
 public:
  void SetUp() override {
    args_.kernel = file("Image", kernel_image(3 * kMiB + 5, 0x80000));
    args_.dtb = file("guest.dtb", test::dtc_compile_file(test::source_path("cli/src/testdata/guest.dts")));
    args_.initrd = file("initrd", Bytes(0x1234, 0x5A));
    args_.cmd = "console=ttyAMA0 root=/dev/ram";
    config_.loader_address = 0x30000000;
    // Region 0's flags 0x0B clear bit 2, so it is unusable. Regions 1 (64 MiB) and 2 (8 MiB, where
    // bit 6 of 0x4F is ignored) are usable. The kernel's 3 MiB + 5 bytes round up to K = 0x301000.
    config_.memory_regions = {{0x800000000, 0x30000000, 0x10000, 0x0B},
                              {0x900000000, 0x40000000, 64 * kMiB, 0x0F},
                              {0xA00000000, 0x80000000, 8 * kMiB, 0x4F}};
  }

  std::string file(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    test::write_bytes(path, bytes);
    return path;
  }

  // Runs setup; the ExitRequest it ended with, if any, and what it printed.
  std::optional<ExitRequest> run_setup(ARM64& arm, std::string* printed = nullptr) {
    std::optional<ExitRequest> ended;
    OutputCapture capture;
    // Every failure leaves setup as an ExitRequest; catching it lets a test read its status,
    // stream and text.
    try {
      arm.setup(args_, config_);
    } catch (const ExitRequest& e) {
      ended = e;
    }
    const std::string text = capture.take();
    if (printed) *printed = text;
    return ended;
  }

  // temp_ is declared before dir_, so it is constructed first and dir_ can read its path.
  test::TempDir temp_{"tvx-arm64"};
  const std::string dir_ = temp_.path();
  LinuxArgs args_;
  DomainConfig config_{};
};

TEST_F(Arm64Setup, LaysOutAndPatchesTheBootSet) {
  ARM64 arm;
  std::string printed;
  ASSERT_EQ(run_setup(arm, &printed), std::nullopt);
  EXPECT_NE(printed.find("dtb version 17\n"), std::string::npos) << printed;

  // Boot region: the last usable one large enough (0x4F counts as usable,
  // but 8 MiB is too small for a 3 MiB kernel counted twice + 2 MiB + ...).
  EXPECT_EQ(arm.loader_address(), 0x30000000u);
  EXPECT_EQ(arm.params_address(), 0x30001000u);
  // The space needed is 0x301000 + 0x80000 + 0x200000 + 0x301000 + tree + 0x3000. That exceeds 8
  // MiB, so region 1 is the boot region. The tree sits at 0x40000000, the base rounds to
  // 0x40200000, and text_offset 0x80000 puts the kernel at 0x40280000. The ramdisk follows at
  // 0x40280000 + 2 * 0x301000 = 0x40882000.
  EXPECT_EQ(arm.dtb_address(), 0x40000000u);
  EXPECT_EQ(arm.kernel_address(), 0x40280000u);
  EXPECT_EQ(arm.ramdisk_address(), 0x40280000u + 2 * 0x301000u);
  EXPECT_EQ(arm.params(), "kernel=0x40280000 dtb=0x40000000");
  EXPECT_EQ(Bytes(arm.kernel_image().begin(), arm.kernel_image().end()),
            kernel_image(3 * kMiB + 5, 0x80000));

  const Bytes dtb(arm.dtb().begin(), arm.dtb().end());
  EXPECT_TRUE(test::dtc_decode(dtb).ok);
  EXPECT_EQ(test::fdtget(dtb, "/memory", "device_type", "s"), "memory");
  // Only usable regions appear, in order, with two cells each; the 0x0B region at 0x30000000 is
  // left out.
  EXPECT_EQ(test::fdtget(dtb, "/memory", "reg"), "0 40000000 0 4000000 0 80000000 0 800000");
  // Only /memory is patched, so another memory node keeps the reg it had in the file.
  EXPECT_EQ(test::fdtget(dtb, "/memory@80000000", "reg"), "0 80000000 0 1000");
  EXPECT_EQ(test::fdtget(dtb, "/chosen", "bootargs", "s"), "console=ttyAMA0 root=/dev/ram");
  EXPECT_EQ(test::fdtget(dtb, "/chosen", "linux,initrd-start"), "0 40882000");
  // 0x40882000 + 0x1234 = 0x40883234.
  EXPECT_EQ(test::fdtget(dtb, "/chosen", "linux,initrd-end"), "0 40883234");
}

// The boot set every tool shares prints nothing and ends nothing: the CLI's
// lines come from its log, its failures are values.
TEST_F(Arm64Setup, PreparationIsQuietAndReturnsItsFailures) {
  ARM64 arm;
  ASSERT_EQ(run_setup(arm), std::nullopt);
  OutputCapture capture;
  // Called without a log, prepare_boot_set prints nothing, as the empty capture at the end shows.
  auto set = prepare_boot_set(args_, config_);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->kernel_address, arm.kernel_address());
  EXPECT_EQ(set->ramdisk_address, arm.ramdisk_address());
  EXPECT_EQ(Bytes(set->dtb.begin(), set->dtb.end()), Bytes(arm.dtb().begin(), arm.dtb().end()));

  std::string logged;
  args_.dtb = file("old.dtb", [] {
    Bytes blob = test::dtc_compile("/dts-v1/;\n/ { };\n");
    blob[23] = 16;  // version
    return blob;
  }());
  // The version line is logged before the refusal, so the version is reported before it is
  // checked. The ramdisk gets no length line.
  auto refused = prepare_boot_set(args_, config_, [&](std::string_view line) { logged += line; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, BootSetError::Kind::DtbVersion);
  EXPECT_EQ(refused.error().path, args_.dtb);
  EXPECT_EQ(refused.error().number, 16u);
  // The raw kernel's length line, then the device tree's, as the CLI prints them.
  EXPECT_EQ(logged, args_.kernel + " file len: Ok(" + std::to_string(3 * kMiB + 5) + ")\n" + args_.dtb +
                        " file len: Ok(" + std::to_string(std::filesystem::file_size(args_.dtb)) +
                        ")\ndtb version 16\n");
  EXPECT_EQ(capture.take(), "");
}

TEST_F(Arm64Setup, NarrowAddressCellsAndNoCommandLineOrRamdisk) {
  args_.dtb = file("narrow.dtb", test::dtc_compile(
      "/dts-v1/;\n/ { #address-cells = <1>; #size-cells = <1>;\n"
      "  chosen { bootargs = \"keep\"; }; };\n"));
  // An empty command line leaves the tree's own bootargs. An empty initrd path means no ramdisk,
  // so the ramdisk address is K past the kernel, not 2K.
  args_.cmd = "";
  args_.initrd = "";
  ARM64 arm;
  ASSERT_EQ(run_setup(arm), std::nullopt);
  EXPECT_EQ(arm.ramdisk_address(), arm.kernel_address() + 0x301000u);
  const Bytes dtb(arm.dtb().begin(), arm.dtb().end());
  // One cell per value: 0x40000000 with 64 MiB, then 0x80000000 with 8 MiB.
  EXPECT_EQ(test::fdtget(dtb, "/memory", "reg"), "40000000 4000000 80000000 800000");
  EXPECT_EQ(test::fdtget(dtb, "/chosen", "bootargs", "s"), "keep");
  EXPECT_NE(test::fdtget(dtb, "/chosen", "linux,initrd-start").find("fdtget failed"),
            std::string::npos);

  args_.initrd = file("initrd", Bytes(0x1234, 0x5A));
  ARM64 with_ramdisk;
  ASSERT_EQ(run_setup(with_ramdisk), std::nullopt);
  const Bytes dtb2(with_ramdisk.dtb().begin(), with_ramdisk.dtb().end());
  // The start is a single 32-bit cell here; the address equals the two-cell case's, because the
  // layout does not depend on cell width.
  EXPECT_EQ(test::fdtget(dtb2, "/chosen", "linux,initrd-start"), "40882000");
}

TEST_F(Arm64Setup, GzipKernelsAreDecodedAndAnythingElseIsTakenRaw) {
  const Bytes raw = kernel_image(200000, 0);
  Bytes two_members = gzip(Bytes(raw.begin(), raw.begin() + 1000));
  const Bytes rest = gzip(Bytes(raw.begin() + 1000, raw.end()));
  two_members.insert(two_members.end(), rest.begin(), rest.end());
  // Corrupt from byte 8 on, so that the raw fall-back reads text_offset 0.
  Bytes corrupt = gzip(raw);
  // The corrupt stream fails gunzip, so the whole file is taken raw. Zeroing bytes 8-15 gives
  // text_offset 0, so the compressed bytes cannot set an offset that fails the space test.
  std::fill(corrupt.begin() + 8, corrupt.begin() + 16, 0);

  struct Case { const char* what; Bytes file; Bytes want; };
  for (const Case& c : {Case{"raw", raw, raw}, Case{"gzip", gzip(raw), raw},
                        Case{"two gzip members", two_members, raw},
                        Case{"corrupt gzip body", corrupt, corrupt}}) {
    args_.kernel = file("k", c.file);
    ARM64 arm;
    ASSERT_EQ(run_setup(arm), std::nullopt) << c.what;
    EXPECT_EQ(Bytes(arm.kernel_image().begin(), arm.kernel_image().end()), c.want) << c.what;
  }
}

// gunzip_fd on `file` written to a temporary file.
Gunzipped gunzip_bytes(const Bytes& file, uint64_t limit) {
  const test::TempDir temp("tvx-gz");
  const std::string path = temp.file("kernel.gz");
  test::write_bytes(path, file);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Gunzipped result = gunzip_fd(fd, limit);
  close(fd);
  return result;
}

Bytes decoded(const Gunzipped& g) { return Bytes(g.bytes.bytes().begin(), g.bytes.bytes().end()); }

TEST(GunzipFd, RefusesAnythingButWholeGzipMembers) {
  const Bytes raw = kernel_image(100000, 0);
  Bytes flipped = gzip(raw);
  flipped[flipped.size() / 2] ^= 0xFF;
  Bytes truncated = gzip(raw);
  truncated.resize(truncated.size() - 4);
  Bytes trailing = gzip(raw);
  trailing.insert(trailing.end(), {1, 2, 3});
  // A corrupt body, a trailer short by 4 bytes, bytes after the member, an empty file and plain
  // data are all Refused. The 1 MiB limit is far above 100000, so none is TooLarge.
  for (const Bytes& bad : {flipped, truncated, trailing, Bytes{}, raw})
    EXPECT_EQ(gunzip_bytes(bad, 1 << 20).outcome, Gunzipped::Outcome::Refused) << bad.size();
}

// The trailer's length only sizes the buffer: a file whose last member is
// short of the whole (several members), or whose trailer lies, still
// decodes whole as long as its checks pass.
TEST(GunzipFd, TrailerLengthIsOnlyAHint) {
  const Bytes raw = kernel_image(3 << 20, 0);
  // The last member's trailer states 10 bytes, and in empty_then_raw the first member's states 0;
  // both decode whole with the limit at raw's size.
  Bytes members = gzip(Bytes(raw.begin(), raw.end() - 10));
  const Bytes tail = gzip(Bytes(raw.end() - 10, raw.end()));
  members.insert(members.end(), tail.begin(), tail.end());
  Bytes empty_then_raw = gzip({});
  const Bytes all = gzip(raw);
  empty_then_raw.insert(empty_then_raw.end(), all.begin(), all.end());
  for (const Bytes& file : {gzip(raw), members, empty_then_raw}) {
    const Gunzipped g = gunzip_bytes(file, raw.size());
    ASSERT_EQ(g.outcome, Gunzipped::Outcome::Decoded) << file.size();
    EXPECT_EQ(decoded(g), raw) << file.size();
  }
  // A trailer that overstates the length fails zlib's own length check.
  Bytes lying = gzip(raw);
  // The stated length is the trailer's last 4 bytes, little-endian. Flipping bit 0 of the third
  // byte turns 0x300000 into 0x310000.
  lying[lying.size() - 2] ^= 0x01;
  EXPECT_EQ(gunzip_bytes(lying, uint64_t{1} << 32).outcome, Gunzipped::Outcome::Refused);
}

// Output up to the limit is decoded; one byte more stops decoding, however
// the trailer's hint reads, so a bomb never grows past the limit.
TEST(GunzipFd, StopsOnceTheOutputExceedsTheLimit) {
  const Bytes raw = kernel_image(5 << 20, 0);
  Bytes members = gzip(Bytes(raw.begin(), raw.end() - 1));
  const Bytes last = gzip(Bytes(raw.end() - 1, raw.end()));  // hint: 1 byte
  members.insert(members.end(), last.begin(), last.end());
  for (const Bytes& file : {gzip(raw), members}) {
    // The limit is inclusive: exactly raw.size() decodes and one byte less is TooLarge, even when
    // the last trailer states 1 byte.
    EXPECT_EQ(gunzip_bytes(file, raw.size()).outcome, Gunzipped::Outcome::Decoded);
    EXPECT_EQ(gunzip_bytes(file, raw.size() - 1).outcome, Gunzipped::Outcome::TooLarge);
    EXPECT_EQ(gunzip_bytes(file, 1000).outcome, Gunzipped::Outcome::TooLarge);
  }
  // An empty member fits a limit of 0.
  EXPECT_EQ(gunzip_bytes(gzip({}), 0).outcome, Gunzipped::Outcome::Decoded);
}

TEST_F(Arm64Setup, RefusesBeforeAnythingIsSent) {
  // #size-cells given in 2 bytes, shorter than the 4 that wide_cells requires.
  const std::string narrow_size = "/dts-v1/;\n/ { #address-cells = <2>; #size-cells = [00 02]; };\n";
  const std::string no_size = "/dts-v1/;\n/ { #address-cells = <2>; };\n";
  Bytes old_version = test::dtc_compile(no_size);
  old_version[23] = 16;
  Bytes no_root = test::dtc_compile(no_size);
  no_root[no_root[11]] = 0xFF;  // the first structure token (off_dt_struct < 256)
  struct Case {
    const char* what;
    std::function<void(Arm64Setup&)> change;
    int status;
    std::string text;
  };
  // Status 1 comes from refusal and fail, and 101 from fatal, which is what a missing ramdisk or
  // tree produces while its length is measured. Shrinking region 1 to 8 MiB leaves no region large
  // enough. A command line of 0x280000 bytes makes the patched tree longer than the 0x280000-byte
  // gap to the kernel.
  const std::vector<Case> cases = {
      {"missing kernel", [](Arm64Setup& t) { t.args_.kernel = t.dir_ + "/none"; }, 1,
       "read file " + dir_ + "/none fail: No such file or directory (os error 2)\n"},
      {"kernel shorter than its header", [](Arm64Setup& t) { t.args_.kernel = t.file("k", Bytes(15, 1)); }, 1,
       "Invalid kernel image " + dir_ + "/k: shorter than 16 bytes\n"},
      {"missing ramdisk", [](Arm64Setup& t) { t.args_.initrd = t.dir_ + "/none"; }, 101,
       "get file len fail: " + dir_ + "/none: No such file or directory (os error 2)\n"},
      {"no device tree", [](Arm64Setup& t) { t.args_.dtb = ""; }, 1, "No device tree specified\n"},
      {"missing device tree", [](Arm64Setup& t) { t.args_.dtb = t.dir_ + "/none"; }, 101,
       "get file len fail: " + dir_ + "/none: No such file or directory (os error 2)\n"},
      {"no space", [](Arm64Setup& t) { t.config_.memory_regions[1].size = 8 * kMiB; }, 1,
       "No space to load images\n"},
      {"unsupported version", [&](Arm64Setup& t) { t.args_.dtb = t.file("d", old_version); }, 1,
       "Unsupported DTB version 16\n"},
      {"not a device tree", [&](Arm64Setup& t) { t.args_.dtb = t.file("d", no_root); }, 1,
       "Invalid DTB\n"},
      {"no #size-cells", [&](Arm64Setup& t) { t.args_.dtb = t.file("d", test::dtc_compile(no_size)); },
       1, "Invalid DTB\n"},
      {"#size-cells shorter than 4 bytes",
       [&](Arm64Setup& t) { t.args_.dtb = t.file("d", test::dtc_compile(narrow_size)); }, 1,
       "Invalid DTB\n"},
      {"command line pushing the tree into the kernel",
       [](Arm64Setup& t) { t.args_.cmd = std::string(0x280000, 'a'); }, 1, ""},
      {"ramdisk past the end of the region",
       [](Arm64Setup& t) {
         t.args_.initrd = t.file("big", {});
         // truncate makes a sparse 64 MiB file, so a ramdisk starting at 0x40882000 runs past the
         // region's end at 0x44000000 without 64 MiB being written.
         ASSERT_EQ(truncate(t.args_.initrd.c_str(), 64 * kMiB), 0);
       },
       1, "Initial ramdisk " + dir_ + "/big does not fit in the boot region\n"},
  };
  const LinuxArgs args = args_;
  const DomainConfig config = config_;
  for (const Case& c : cases) {
    // The change lambdas edit args_ and config_ in place, so each case restarts from the saved
    // defaults.
    args_ = args;
    config_ = config;
    c.change(*this);
    ARM64 arm;
    const auto ended = run_setup(arm);
    ASSERT_TRUE(ended.has_value()) << c.what;
    EXPECT_EQ(ended->status, c.status) << c.what;
    // The tree-too-long text includes the patched size, so that case is matched by substring.
    if (!c.text.empty()) EXPECT_EQ(ended->text, c.text) << c.what;
    else EXPECT_NE(ended->text.find("does not fit below the kernel"), std::string::npos) << ended->text;
    // refusal and fatal end on the error stream; fail ends on the output stream.
    const auto stream = c.what == std::string("missing kernel") ? ExitRequest::Stream::Err
                        : c.status == 101                       ? ExitRequest::Stream::Err
                                                                 : ExitRequest::Stream::Out;
    EXPECT_EQ(ended->stream, stream) << c.what;
  }
}

}  // namespace
}  // namespace tarvex
