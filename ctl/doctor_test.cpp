/*
 * Tests the doctor's judging functions against facts built by hand, so no device node, sysfs tree,
 * firmware file or daemon is touched. Each case hands a judge either the success side of Looked or
 * FirmwareLook, or a bare errno that becomes their error side, and compares the single line
 * doctor_text renders for the resulting Check. The CPU test builds a board of running domains and
 * checks how running and autostart guests claim CPUs. A last test checks that text output escapes
 * control characters while JSON carries them unchanged, with "fix" present only on failed checks.
 */
#include "ctl/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace tarvex::ctl {
namespace {

// Rendering through doctor_text lets each expectation be a whole output line, status column and
// trailing newline included.
std::string line(const Check& c) { return doctor_text({c}); }

// Owner and group default to 0, so a case spells out a uid or gid only when it tests a non-root
// owner; mode carries both the kind bits and the permissions, as st_mode does.
NodeFacts node(mode_t mode, uid_t uid = 0, gid_t gid = 0) { return {mode, uid, gid}; }

TEST(DoctorJudges, DeviceNode) {
  const std::string dev = "/dev/tarvex";
  const std::string load = "load the hypervisor's kernel driver, which makes it";
  const struct {
    Looked looked;
    std::string want;
  } cases[] = {
      {node(S_IFCHR | 0600), "ok    driver: /dev/tarvex is a character device, root:root 0600\n"},
      {ENOENT, "FAIL  driver: /dev/tarvex is missing; fix: " + load + "\n"},
      {EACCES, "FAIL  driver: /dev/tarvex cannot be looked at: Permission denied (os error 13); fix: " + load + "\n"},
      {node(S_IFREG | 0600), "FAIL  driver: /dev/tarvex is a regular file, root:root 0600; fix: remove it, then " +
                                 load + "\n"},
      {node(S_IFCHR | 0600, 1000, 0),
       "FAIL  driver: /dev/tarvex is a character device, 1000:root 0600, not root:root; fix: chown root:root "
       "/dev/tarvex (the daemon, root, is its only user), or fix the udev rule that sets it\n"},
      {node(S_IFCHR | 0600, 0, 44),
       "FAIL  driver: /dev/tarvex is a character device, root:44 0600, not root:root; fix: chown root:root "
       "/dev/tarvex (the daemon, root, is its only user), or fix the udev rule that sets it\n"},
      {node(S_IFCHR | 0666),
       "FAIL  driver: /dev/tarvex is a character device, root:root 0666, not 0600; fix: chmod 0600 /dev/tarvex "
       "(the daemon, root, is its only user), or fix the udev rule that sets it\n"},
  };
  // The EACCES case shows how an errno is rendered: its system message followed by "(os error
  // 13)"; ENOENT alone gets the shorter "is missing".
  for (const auto& c : cases) EXPECT_EQ(line(judge_device(dev, c.looked)), c.want);
}

// Firmware bytes as the format has them: an 8-byte signature, then the
// header's sizes, 52 bytes in all.
std::vector<uint8_t> firmware(std::string signature, std::size_t size) {
  // Signature bytes first, then zeros up to `size`: firmware("QLTARVEX", 51) gives the 8 signature
  // bytes and 43 zeros, so that case can fail on length only.
  std::vector<uint8_t> bytes(signature.begin(), signature.end());
  bytes.resize(size, 0);
  return bytes;
}

TEST(DoctorJudges, FirmwareImage) {
  const std::string fw = "/lib/firmware/tarvex.bin";
  const std::string install = "; fix: install the hypervisor firmware for this board as " + fw + "\n";
  const struct {
    FirmwareLook looked;
    std::string want;
  } cases[] = {
      {FirmwareFacts{true, 4096, firmware("QLTARVEX", 52)},
       "ok    firmware: " + fw + " is a hypervisor firmware image, 4096 bytes\n"},
      {ENOENT, "FAIL  firmware: " + fw + " is missing" + install},
      {FirmwareFacts{false, 0, {}}, "FAIL  firmware: " + fw + " is not a regular file" + install},
      {FirmwareFacts{true, 51, firmware("QLTARVEX", 51)},
       "FAIL  firmware: " + fw + " has 51 bytes, too short for a firmware image (its header has 52)" + install},
      {FirmwareFacts{true, 0, {}},
       "FAIL  firmware: " + fw + " has 0 bytes, too short for a firmware image (its header has 52)" + install},
      {FirmwareFacts{true, 4096, firmware("QLTARVEY", 52)},
       "FAIL  firmware: " + fw + " is no hypervisor firmware image (no QLTARVEX signature)" + install},
  };
  // The 51-byte image has a correct signature and is refused as too short, while the 52-byte
  // "QLTARVEY" head has one wrong byte and is refused as no image, so each rule is tested on its
  // own.
  for (const auto& c : cases) EXPECT_EQ(line(judge_firmware(fw, c.looked)), c.want);
}

TEST(DoctorJudges, StateDirectory) {
  const std::string dir = "/run/tarvex";
  const std::string remove = "; fix: remove it; the daemon makes the directory itself at its next start\n";
  const struct {
    Looked looked;
    std::string want;
  } cases[] = {
      {node(S_IFDIR | 0700), "ok    state: /run/tarvex is a directory, root 0700\n"},
      {ENOENT, "ok    state: /run/tarvex is not there yet; the daemon makes it, root's, 0700, at its start\n"},
      {node(S_IFLNK | 0777), "FAIL  state: /run/tarvex is a symbolic link, not a directory" + remove},
      {node(S_IFDIR | 0700, 65534), "FAIL  state: /run/tarvex is a directory, 65534 0700, not root's" + remove},
      {node(S_IFDIR | 0755),
       "FAIL  state: /run/tarvex is a directory, root 0755, not 0700; fix: chmod 0700 /run/tarvex (the registry in "
       "it is the daemon's alone)\n"},
  };
  // Unlike the driver and firmware checks, ENOENT passes here because the daemon creates the
  // directory; the S_IFLNK case stands for a look that did not follow the link.
  for (const auto& c : cases) EXPECT_EQ(line(judge_state_dir(dir, c.looked)), c.want);
}

TEST(DoctorJudges, PcieDemoIsNeededOnlyWithAStoredGuest) {
  // Absence fails only when a stored guest needs pcie_demo, and the last expectation shows that
  // any found path passes whether or not it is needed.
  EXPECT_EQ(line(judge_pcie_demo(false, std::nullopt)), "ok    pcie_demo: not on PATH, and no stored guest needs it\n");
  EXPECT_EQ(line(judge_pcie_demo(true, std::nullopt)),
            "FAIL  pcie_demo: not on PATH, and every start that enables the hypervisor runs it; fix: install the "
            "board's pcie_demo in a directory of PATH, e.g. /usr/local/bin\n");
  EXPECT_TRUE(judge_pcie_demo(true, "/usr/local/bin/pcie_demo").ok);
}

// The board is enabled and holds domain 0 "root" on "0-3", then one running domain per pair, with
// ids counting up from 1 in the order given and the pair's text as its CPUs.
Board board_running(std::vector<std::pair<std::string, std::string>> guests) {
  Board b;
  b.enabled = true;
  b.domains.push_back({0, "root", "running", "0-3", "", {}});
  uint32_t id = 1;
  for (auto& [name, cpus] : guests) b.domains.push_back({id++, name, "running", cpus, "", {}});
  return b;
}

TEST(DoctorJudges, CpusAgainstRunningGuestsAndTheGuestsOfTheBoot) {
  const std::vector<GuestCpus> guests = {
      {"web", true, {1}},        // runs
      {"db", true, {2, 3}},      // started at boot, shares CPU 3 with cache
      {"cache", true, {3}},      //
      {"spare", false, {1}},     // by hand: web holds its CPU
      {"test-a", false, {4}},    // two guests started by hand may share
      {"test-b", false, {4}},
      {"batch", false, {2}},     // by hand, but db takes CPU 2 at boot
  };
  std::string text;
  // Worked through: web runs on CPU 1 and passes. db and cache are both autostart on CPU 3, so
  // each fails naming the other. spare, started by hand, fails against the running web. test-a and
  // test-b share CPU 4 but neither runs nor autostarts, so both pass. batch fails against
  // autostart db on CPU 2. Root's CPUs 0-3 are blamed on no guest, and the checks come out in the
  // order of `guests`.
  for (const Check& c : judge_cpus(guests, board_running({{"web", "1"}}))) text += line(c);
  EXPECT_EQ(text,
            "ok    cpus web: web runs, on CPU 1\n"
            "FAIL  cpus db: CPU 3 is also given to \"cache\", started at boot; fix: give the guests different CPUs in "
            "their domain configurations, or start one by hand only: tarvexctl autostart cache --off\n"
            "FAIL  cpus cache: CPU 3 is also given to \"db\", started at boot; fix: give the guests different CPUs in "
            "their domain configurations, or start one by hand only: tarvexctl autostart db --off\n"
            "FAIL  cpus spare: CPU 1 is held by the running guest \"web\"; fix: stop that guest first, or give spare "
            "other CPUs in its domain configuration\n"
            "ok    cpus test-a: CPU 4 is free\n"
            "ok    cpus test-b: CPU 4 is free\n"
            "FAIL  cpus batch: CPU 2 is also given to \"db\", started at boot; fix: give the guests different CPUs in "
            "their domain configurations, or start one by hand only: tarvexctl autostart db --off\n");
}

TEST(DoctorOutput, TextEscapesOutsideTextAndJsonCarriesItExactly) {
  const std::vector<Check> checks = {
      {"guest a\nb", false, "x\x1b[2Jy", "fix it"},
      {"driver", true, "fine", ""},
  };
  EXPECT_EQ(doctor_text(checks), "FAIL  guest a\\nb: x\\u{1b}[2Jy; fix: fix it\nok    driver: fine\n");
  const auto doc = nlohmann::json::parse(doctor_json(checks));
  EXPECT_EQ(doc["ok"], false);
  ASSERT_EQ(doc["checks"].size(), 2u);
  EXPECT_EQ(doc["checks"][0]["name"], "guest a\nb");
  EXPECT_EQ(doc["checks"][0]["detail"], "x\x1b[2Jy");
  EXPECT_EQ(doc["checks"][0]["fix"], "fix it");
  EXPECT_FALSE(doc["checks"][1].contains("fix"));
  // "ok" is false when any check failed; a document holding only the passing check reports true.
  EXPECT_EQ(nlohmann::json::parse(doctor_json({checks[1]}))["ok"], true);
}

}  // namespace
}  // namespace tarvex::ctl
