// Boot proof: the boot set that "start --type linux" placed in devsim's
// guest memory really boots Linux. Debian's arm64 kernel (gzip-compressed
// here, so the decoding path is taken), QEMU virt's own device tree, the
// reference loader and a tiny initramfs whose static init prints a marker
// and powers off are prepared by the real tool and daemon on devsim; the
// guest's memory images are then handed to qemu-system-aarch64 (TCG), which
// starts at the loader address. The test passes when the console shows the
// kernel's command line exactly as given and the init's marker.
//
// QEMU copies its own device tree to the RAM base 0x40000000 when it is not
// given -kernel, and refuses overlapping images: the domain's regions lie
// at 0x40200000 (loader) and 0x40400000 (Linux) for that reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/daemon_runner.h"
#include "tests/support/dt_tools.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kGuestId = 1;
constexpr uint64_t kLoaderRegion = 0x40200000;
constexpr uint64_t kLoaderRegionSize = 0x10000;
constexpr uint64_t kLinuxRegion = 0x40400000;
constexpr uint64_t kLinuxRegionSize = 0x10000000;  // 256 MiB inside QEMU's 512 MiB
constexpr char kCmd[] = "console=ttyAMA0 panic=-1 rdinit=/init tarvex.boot=proof";
constexpr char kMarker[] = "TARVEX-GUEST-INIT-REACHED";
constexpr int kQemuTimeoutSeconds = 120;

// The guest's /init: write(1, marker) then reboot(POWER_OFF), as raw system
// calls, so no AArch64 C library is needed.
std::string init_source() {
  return R"(
	.globl	_start
_start:
	mov	x0, #1
	adr	x1, marker
	adr	x2, marker_end
	sub	x2, x2, x1
	mov	x8, #64			// write
	svc	#0
	ldr	x0, =0xfee1dead		// LINUX_REBOOT_MAGIC1
	ldr	x1, =0x28121969		// LINUX_REBOOT_MAGIC2
	ldr	x2, =0x4321fedc		// LINUX_REBOOT_CMD_POWER_OFF
	mov	x3, #0
	mov	x8, #142		// reboot
	svc	#0
1:	b	1b
marker:
	.ascii	"\n)" + std::string(kMarker) + R"(\n"
marker_end:
)";
}

std::string corpus_dir() {
  const char* dir = std::getenv("TARVEX_CORPUS_DIR");
  return dir && *dir ? dir : "/var/cache/tarvex-corpus";
}

bool on_path(const std::string& program) {
  return run({"sh", "-c", "command -v " + program}).exit_status == 0;
}

// A cpio "newc" archive member.
void cpio_entry(std::string& out, const std::string& name, uint32_t mode, const std::string& data,
                uint32_t rdev_major = 0, uint32_t rdev_minor = 0) {
  static uint32_t ino = 1;
  char header[111];
  std::snprintf(header, sizeof header,
                "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino++, mode, 0u, 0u,
                1u, 0u, static_cast<uint32_t>(data.size()), 0u, 0u, rdev_major, rdev_minor,
                static_cast<uint32_t>(name.size() + 1), 0u);
  out += header;
  out += name;
  out.push_back('\0');
  while (out.size() % 4) out.push_back('\0');
  out += data;
  while (out.size() % 4) out.push_back('\0');
}

class BootLinux : public testing::Test {
 protected:
  void SetUp() override {
    const std::string corpus = corpus_dir();
    image_ = corpus + "/Image";
    dtb_ = corpus + "/qemu-virt.dtb";
    for (const std::string& needed : {image_, dtb_, build_path("cli/libexec/tarvex/linux-loader.bin")})
      if (!fs::exists(needed)) GTEST_SKIP() << needed << " is missing (run scripts/setup)";
    for (const char* program : {"qemu-system-aarch64", "aarch64-linux-gnu-as", "aarch64-linux-gnu-ld", "gzip"})
      if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
  }

  std::string path(const std::string& name) const { return sandbox_.path(name); }

  // The guest's /init, assembled and linked as a static program.
  std::string build_init() {
    write_file(path("init.S"), init_source());
    const RunResult as = run({"aarch64-linux-gnu-as", "-o", path("init.o"), path("init.S")});
    EXPECT_EQ(as.exit_status, 0) << as.err;
    const RunResult ld = run({"aarch64-linux-gnu-ld", "-static", "-e", "_start", "-o",
                              path("init"), path("init.o")});
    EXPECT_EQ(ld.exit_status, 0) << ld.err;
    return read_text_file(path("init"));
  }

  std::string initramfs() {
    std::string cpio;
    cpio_entry(cpio, "dev", 040755, "");
    cpio_entry(cpio, "dev/console", 020600, "", 5, 1);
    cpio_entry(cpio, "init", 0100755, build_init());
    cpio_entry(cpio, "TRAILER!!!", 0, "");
    return cpio;
  }

  Sandbox sandbox_;
  DaemonRunner daemon_{sandbox_};
  std::string image_, dtb_;
};

TEST_F(BootLinux, StartedBootSetBootsToInit) {
  // Inputs: gzip kernel, QEMU's device tree, initramfs, configurations.
  ASSERT_EQ(run({"sh", "-c", "gzip -1 -n -c \"$0\" > \"$1\"", image_, path("Image.gz")}).exit_status, 0);
  write_file(path("initramfs.cpio"), initramfs());
  const std::size_t initrd_len = fs::file_size(path("initramfs.cpio"));
  DomainOptions d;
  d.name = "linux-boot";
  d.loader_address = kLoaderRegion;
  d.regions = {SampleRegion{0x80000000, kLoaderRegion, kLoaderRegionSize, 0x0B},
               SampleRegion{0x90000000, kLinuxRegion, kLinuxRegionSize, kUsableRegionFlags}};
  write_bytes(path("g.cfg"), domain_config(d));
  write_bytes(path("p.cfg"), system_config());
  write_bytes(path("lib/firmware/tarvex.bin"), firmware_image());

  std::string why;
  ASSERT_TRUE(daemon_.start(&why)) << why;
  RunOptions ro;
  ro.env = sandbox_.env();
  ro.env["libexecdir"] = build_path("cli/libexec");
  ro.timeout_seconds = 300;
  const RunResult cli = run({build_path("cli/tarvex_cli"), "start", "--type", "linux", "--pconf",
                             path("p.cfg"), "--gconf", path("g.cfg"), "--kernel", path("Image.gz"),
                             "--dtb", dtb_, "--initrd", path("initramfs.cpio"), "--cmd", kCmd},
                            ro);
  ASSERT_EQ(cli.exit_status, 0) << cli.out << cli.err;
  uint64_t ramdisk = 0;
  const std::size_t at = cli.out.find("initrd addr: 0x");
  ASSERT_NE(at, std::string::npos) << cli.out;
  ramdisk = std::stoull(cli.out.substr(at + 15), nullptr, 16);

  // The guest's memory as devsim holds it, cut to what the boot set uses.
  write_file(path("loader-region.img"), sandbox_.read_guest(kGuestId, kLoaderRegion, 2 * 4096));
  write_file(path("linux-region.img"),
             sandbox_.read_guest(kGuestId, kLinuxRegion, ramdisk + initrd_len - kLinuxRegion));

  auto hex = [](uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return std::string(text);
  };
  RunOptions qo;
  qo.timeout_seconds = scaled_seconds(kQemuTimeoutSeconds);
  const RunResult qemu = run(
      {"qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512M", "-nographic",
       "-nic", "none", "-no-reboot", "-device",
       "loader,file=" + path("loader-region.img") + ",addr=" + hex(kLoaderRegion) + ",force-raw=on",
       "-device",
       "loader,file=" + path("linux-region.img") + ",addr=" + hex(kLinuxRegion) + ",force-raw=on",
       "-device", "loader,addr=" + hex(kLoaderRegion) + ",cpu-num=0"},
      qo);
  const std::string console = qemu.out;
  write_file(path("console.log"), console);  // kept with TARVEX_KEEP_SANDBOX
  EXPECT_FALSE(qemu.timed_out) << "QEMU did not power off within " << qo.timeout_seconds << " s";
  EXPECT_NE(console.find(std::string("Kernel command line: ") + kCmd + "\r\n"), std::string::npos)
      << console.substr(0, 4000) << qemu.err;
  EXPECT_NE(console.find(kMarker), std::string::npos) << console.substr(console.size() > 4000 ? console.size() - 4000 : 0) << qemu.err;
}

}  // namespace
}  // namespace tarvex::test
