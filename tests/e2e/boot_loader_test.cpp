// The reference loader on its own, in QEMU: with a well-formed parameter
// text it enters a stub "kernel" with the arm64 boot protocol's registers
// (x0 = device tree, x1 = x2 = x3 = 0, MMU and data cache off), which
// reports on the UART and powers off; with any text it cannot parse it
// parks the CPU and says so in its image's last 8 bytes, read through QEMU's
// monitor, so nothing is printed and QEMU runs until it is told to quit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/qmp_client.h"
#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

constexpr char kLoaderAddr[] = "0x40200000";
constexpr std::uint64_t kLoaderAddrValue = 0x40200000;
constexpr char kParamsAddr[] = "0x40201000";
constexpr char kStubAddr[] = "0x40400000";
// What a parked loader leaves in its image's last 8 bytes (zero as loaded).
constexpr char kParkedMarker[] = "parked\0\0";
constexpr std::size_t kMarkerSize = 8;
// A stub that is entered powers off within this; a loader parks within
// this; a QEMU left parked is stopped after this if nobody quits it.
constexpr int kPowerOffSeconds = 4;
constexpr int kParkSeconds = 15;
constexpr int kQemuSeconds = 60;

// Prints "STUB-OK" when entered as the boot protocol asks, "STUB-BAD"
// otherwise, on QEMU virt's PL011, then powers off through PSCI.
constexpr char kStubSource[] = R"(
	.globl	_start
_start:
	ldr	x9, =0x40000abc
	cmp	x0, x9
	b.ne	bad
	cbnz	x1, bad
	cbnz	x2, bad
	cbnz	x3, bad
	mrs	x9, sctlr_el1
	mov	x10, #5			// M and C
	tst	x9, x10
	b.ne	bad
	adr	x10, ok_text
	b	print
bad:
	adr	x10, bad_text
print:
	ldr	x11, =0x09000000	// PL011 data register
1:	ldrb	w12, [x10], #1
	cbz	w12, off
	strb	w12, [x11]
	b	1b
off:
	ldr	x0, =0x84000008		// PSCI SYSTEM_OFF
	hvc	#0
2:	b	2b
ok_text:
	.asciz	"STUB-OK\n"
bad_text:
	.asciz	"STUB-BAD\n"
)";

class BootLoader : public testing::Test {
 protected:
  void SetUp() override {
    loader_ = build_path("cli/libexec/tarvex/linux-loader.bin");
    if (!fs::exists(loader_)) GTEST_SKIP() << "no reference loader at " << loader_;
    for (const char* program : {"qemu-system-aarch64", "aarch64-linux-gnu-as"})
      if (run({"sh", "-c", std::string("command -v ") + program}).exit_status != 0)
        GTEST_SKIP() << program << " is not installed";
    write_file(dir_ + "/stub.S", kStubSource);
    ASSERT_EQ(run({"aarch64-linux-gnu-as", "-o", dir_ + "/stub.o", dir_ + "/stub.S"}).exit_status, 0);
    ASSERT_EQ(run({"aarch64-linux-gnu-ld", "-Ttext=0x40400000", "-o", dir_ + "/stub.elf",
                   dir_ + "/stub.o"}).exit_status, 0);
    ASSERT_EQ(run({"aarch64-linux-gnu-objcopy", "-O", "binary", dir_ + "/stub.elf",
                   dir_ + "/stub.bin"}).exit_status, 0);
  }
  // Boots the loader with `params`; QEMU runs until the guest powers off.
  RunResult boot(const std::string& params) { return qemu(params, {}, kPowerOffSeconds); }

  // Boots the loader with `params` and waits for the loader's "parked"
  // marker, then quits QEMU. `parked` tells whether the marker came;
  // without it QEMU ends by itself (or at the time-out).
  RunResult boot_until_parked(const std::string& params, bool* parked) {
    const std::string socket = dir_ + "/qmp";
    std::future<RunResult> qemu_run = std::async(std::launch::async, [&] {
      return qemu(params, {"-qmp", "unix:" + socket + ",server=on,wait=off"}, kQemuSeconds);
    });
    const std::uint64_t marker_addr = kLoaderAddrValue + fs::file_size(loader_) - kMarkerSize;
    const std::string marker(kParkedMarker, kMarkerSize);
    QmpClient monitor;
    const int patience_ms = kParkSeconds * 1000;  // wait_until scales it
    *parked = wait_until([&] { return monitor.connect(socket); }, patience_ms) &&
              wait_until([&] {
                return monitor.read_memory(marker_addr, kMarkerSize, dir_ + "/marker") == marker;
              }, patience_ms);
    monitor.quit();
    return qemu_run.get();
  }

  TempDir temp_{"tvx-loader"};
  const std::string dir_ = temp_.path();
  std::string loader_;

 private:
  RunResult qemu(const std::string& params, const std::vector<std::string>& extra,
                 int timeout_seconds) {
    write_file(dir_ + "/params", params);
    RunOptions options;
    options.timeout_seconds = scaled_seconds(timeout_seconds);
    std::vector<std::string> argv = {
        "qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512M",
        "-nographic", "-nic", "none", "-no-reboot",
        "-device", "loader,file=" + loader_ + ",addr=" + kLoaderAddr + ",force-raw=on",
        "-device", "loader,file=" + dir_ + "/params,addr=" + kParamsAddr + ",force-raw=on",
        "-device", "loader,file=" + dir_ + "/stub.bin,addr=" + kStubAddr + ",force-raw=on",
        "-device", std::string("loader,addr=") + kLoaderAddr + ",cpu-num=0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv, options);
  }
};

TEST_F(BootLoader, EntersTheKernelAsTheBootProtocolAsks) {
  // The text ends at the first byte outside the form; upper-case digits are
  // read too. Another device tree address shows that the stub does check.
  struct Case { const char* params; const char* report; };
  for (const Case& c : {Case{"kernel=0x40400000 dtb=0x40000abc", "STUB-OK"},
                        Case{"kernel=0x40400000 dtb=0x40000ABC;x", "STUB-OK"},
                        Case{"kernel=0x40400000 dtb=0x40000ab", "STUB-BAD"}}) {
    const RunResult r = boot(c.params);
    EXPECT_FALSE(r.timed_out) << c.params;
    EXPECT_NE(r.out.find(std::string(c.report) + "\n"), std::string::npos)
        << c.params << ": " << r.out << r.err;
  }
}

TEST_F(BootLoader, ParksOnATextItCannotParse) {
  // The marker's word is zero as loaded, so only the loader can have put it there.
  const std::string image = read_text_file(loader_);
  ASSERT_GE(image.size(), kMarkerSize);
  ASSERT_EQ(image.substr(image.size() - kMarkerSize), std::string(kMarkerSize, '\0'));
  for (const char* params : {"kernel=0x dtb=0x40000abc",                    // no digits
                             "kernel=0x40400000 dtb=0x",                    // none here either
                             "kernel=0x40400000,dtb=0x40000abc",            // wrong separator
                             "Kernel=0x40400000 dtb=0x40000abc",            // wrong key
                             "kernel=0x00000000040400000 dtb=0x40000abc",   // 17 digits
                             "\n"}) {
    bool parked = false;
    const RunResult r = boot_until_parked(params, &parked);
    EXPECT_TRUE(parked) << "'" << params << "' did not park: " << r.out << r.err;
    EXPECT_FALSE(r.timed_out) << params;
    EXPECT_EQ(r.exit_status, 0) << params << ": " << r.err;  // ended by the monitor's quit
    EXPECT_EQ(r.out.find("STUB"), std::string::npos) << params << ": " << r.out;
  }
}

}  // namespace
}  // namespace tarvex::test
