// A start's file replaced after tarvexctl checked it and before it is
// sent, while pcie_demo runs ("bind" for a plain guest, "hold on" for a
// Linux one). Either the guest gets the bytes that were checked (a file
// renamed over is sent from the descriptor held since the check; the
// configurations, kernel and device tree were read whole at the check), or
// a file rewritten in place is refused at its step and the start is rolled
// back to a clean board.
#include "tests/e2e/ctl_fixture.h"
#include "tests/support/file_swap.h"

namespace tarvex::test {
namespace {

// The Linux layout of write_linux_start_files: the tree at the usable
// region's start, the 64 KiB kernel at the next 2 MiB boundary +
// text_offset, the ramdisk 2 x 64 KiB above it.
constexpr uint64_t kRegionStart = 0x40000000;
constexpr uint64_t kKernelAddr = 0x40280000;
constexpr uint64_t kRamdiskAddr = 0x402a0000;
constexpr std::size_t kBigger = 3000000;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class CtlFileSwap : public CtlTest {
 protected:
  std::string loader() const { return sandbox_.path("libexec/tarvex/linux-loader.bin"); }

  RunResult start(bool linux_start, const std::map<std::string, std::string>& env = {}) {
    const std::string def = linux_start ? text_file("linux0.json", linux_definition())
                                        : text_file("guest0.json", plain_definition("guest0", gconf_));
    return ctl({"start", def}, env);
  }

  // Guest 1 holds what was checked.
  void expect_checked_guest(bool linux_start, const std::map<std::string, Bytes>& originals,
                            const std::string& what) const {
    auto guest = [this](uint64_t addr, std::size_t len) { return sandbox_.read_guest(1, addr, len); };
    if (!linux_start) {
      EXPECT_EQ(guest(kRegionStart, originals.at(bin_).size()), text(originals.at(bin_))) << what;
      EXPECT_EQ(sysfs(1, "name"), "guest0") << what;
      return;
    }
    EXPECT_EQ(guest(kCtlLoaderAddr, 512), text(originals.at(loader()))) << what;
    EXPECT_EQ(guest(kKernelAddr, 65536), text(originals.at(linux_.kernel))) << what;
    EXPECT_EQ(guest(kRamdiskAddr, 5000), text(originals.at(linux_.initrd))) << what;
    const std::string head = guest(kRegionStart, 8);
    const Bytes dtb = as_bytes(guest(kRegionStart, (uint8_t(head[6]) << 8) | uint8_t(head[7])));
    EXPECT_EQ(fdtget(dtb, "/chosen", "linux,initrd-end"), "0 402a1388") << what;  // start + 5000
    EXPECT_EQ(fdtget(dtb, "/uart@9000000", "compatible", "s"), "arm,pl011 arm,primecell") << what;
    EXPECT_EQ(sysfs(1, "name"), "linux0") << what;
  }

  static Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
};

TEST_F(CtlFileSwap, TheGuestGetsTheCheckedFilesOrTheStartIsUndone) {
  TARVEX_NEEDS_DEVSIM("the guest's memory read back");
  // The reference: a clean start, stop and disable.
  ASSERT_EQ(start(false).exit_status, 0);
  ASSERT_EQ(ctl({"stop", "guest0"}).exit_status, 0);
  ASSERT_EQ(ctl({"disable"}).exit_status, 0);
  const std::string clean = sandbox_.model_state();

  const std::string bigger = file("bigger", binary_image(kBigger, 7));
  std::map<std::string, Bytes> originals;
  for (const std::string& path : {bin_, gconf_, loader(), linux_.gconf, linux_.kernel, linux_.dtb, linux_.initrd})
    originals[path] = read_bytes(path);

  struct Case {
    bool linux_start;
    std::string path;
    Change how;
    const char* refused_step;  // nullptr: started from the checked bytes
  };
  const Case cases[] = {
      {false, bin_, Change::Renamed, nullptr},
      {false, bin_, Change::InPlace, "load image"},
      {false, gconf_, Change::InPlace, nullptr},
      {true, loader(), Change::Renamed, nullptr},
      {true, loader(), Change::InPlace, "load loader"},
      {true, linux_.gconf, Change::Renamed, nullptr},
      {true, linux_.kernel, Change::InPlace, nullptr},
      {true, linux_.dtb, Change::InPlace, nullptr},
      {true, linux_.initrd, Change::Renamed, nullptr},
      {true, linux_.initrd, Change::InPlace, "load initrd"},
  };
  for (const Case& c : cases) {
    const std::string what = c.path + (c.how == Change::Renamed ? " renamed over" : " rewritten in place");
    for (const auto& [path, bytes] : originals) write_bytes(path, bytes);
    const std::string name = c.linux_start ? "linux0" : "guest0";
    const RunResult r = start(c.linux_start, swapping_pcie_demo(sandbox_, c.linux_start ? "hold on" : "bind",
                                                                change_command(c.how, c.path, bigger)));
    ASSERT_EQ(read_bytes(c.path).size(), kBigger) << what << ": the file was not replaced";
    if (c.refused_step != nullptr) {
      EXPECT_EQ(r.err, "tarvexctl: start " + name + ": " + c.refused_step + " failed: " + c.path +
                           " changed after it was checked (" + std::to_string(originals[c.path].size()) +
                           " bytes when checked, " + std::to_string(kBigger) +
                           " now); nothing of it was sent\ntarvexctl: the board is as before: hypervisor disabled, no "
                           "domain " + name + "\n")
          << what;
      EXPECT_EQ(r.exit_status, 1) << what;
      EXPECT_EQ(sandbox_.model_state(), clean) << what;
      continue;
    }
    ASSERT_EQ(r.exit_status, 0) << what << ": " << r.err;
    expect_checked_guest(c.linux_start, originals, what);
    EXPECT_EQ(ctl({"stop", name}).exit_status, 0) << what;
    EXPECT_EQ(ctl({"disable"}).exit_status, 0) << what;
  }
}

}  // namespace
}  // namespace tarvex::test
