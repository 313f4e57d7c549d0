// The reference loader on its own, in QEMU: with a well-formed parameter
// text it enters a stub "kernel" with the arm64 boot protocol's registers
// (x0 = device tree, x1 = x2 = x3 = 0, MMU and data cache off), which
// reports on the UART and powers off; with any text it cannot parse it
// parks the CPU, so nothing is printed and QEMU runs until it is stopped.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

constexpr char kLoaderAddr[] = "0x40200000";
constexpr char kParamsAddr[] = "0x40201000";
constexpr char kStubAddr[] = "0x40400000";
constexpr int kParkSeconds = 4;  // a parked CPU is given this long to do anything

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
  RunResult boot(const std::string& params) {
    write_file(dir_ + "/params", params);
    RunOptions options;
    options.timeout_seconds = scaled_seconds(kParkSeconds);
    return run({"qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512M",
                "-nographic", "-nic", "none", "-no-reboot",
                "-device", "loader,file=" + loader_ + ",addr=" + kLoaderAddr + ",force-raw=on",
                "-device", "loader,file=" + dir_ + "/params,addr=" + kParamsAddr + ",force-raw=on",
                "-device", "loader,file=" + dir_ + "/stub.bin,addr=" + kStubAddr + ",force-raw=on",
                "-device", std::string("loader,addr=") + kLoaderAddr + ",cpu-num=0"},
               options);
  }

  TempDir temp_{"tvx-loader"};
  const std::string dir_ = temp_.path();
  std::string loader_;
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
  for (const char* params : {"kernel=0x dtb=0x40000abc",                    // no digits
                             "kernel=0x40400000 dtb=0x",                    // none here either
                             "kernel=0x40400000,dtb=0x40000abc",            // wrong separator
                             "Kernel=0x40400000 dtb=0x40000abc",            // wrong key
                             "kernel=0x00000000040400000 dtb=0x40000abc",   // 17 digits
                             "\n"}) {
    const RunResult r = boot(params);
    EXPECT_TRUE(r.timed_out) << "'" << params << "' did not park";
    EXPECT_EQ(r.out.find("STUB"), std::string::npos) << params << ": " << r.out;
  }
}

}  // namespace
}  // namespace tarvex::test
