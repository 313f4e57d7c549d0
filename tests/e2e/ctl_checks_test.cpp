// tarvexctl's checks before any change: every problem a start would meet
// later is refused first with one line naming the file, the field and the
// fix, status 1, and not one message reaches the daemon (its log and the
// driver's journal stay empty).
#include "tests/e2e/ctl_fixture.h"

namespace tarvex::test {
namespace {

// Fixture for the checks that tarvexctl makes before contacting the daemon. Each check is run
// through several commands on one definition file.
class CtlChecks : public CtlTest {
 protected:
  // Runs `start DEF` (and `define DEF`) for definition text `def` and
  // expects the refusal `line` (without the "tarvexctl: " and the file).
  void refused(const std::string& what, const std::string& def, const std::string& line) {
    // The same def.json is overwritten for each case, so expected lines name one fixed path.
    const std::string path = text_file("def.json", def);
    // `check` must refuse with exactly the same line as the commands that would change the board.
    for (const char* command : {"start", "define", "check"}) {
      const RunResult r = ctl({command, path});
      EXPECT_EQ(r.exit_status, 1) << what << " " << command << "\n" << r.err;
      EXPECT_EQ(r.err, "tarvexctl: " + path + ": " + line + "\n") << what << " " << command;
      EXPECT_EQ(r.out, "") << what;
    }
    // After all three commands: the driver journal is empty, no daemon message was served, and the
    // guests store was never created.
    EXPECT_TRUE(sandbox_.journal().empty()) << what;
    EXPECT_EQ(messages_served(), 0u) << what << "\n" << daemon_.out();
    EXPECT_FALSE(std::filesystem::exists(sandbox_.path("etc/tarvex/guests"))) << what;
  }
};

TEST_F(CtlChecks, PlainGuestProblemsAreRefusedBeforeAnythingIsSent) {
  Bytes truncated = domain_config();
  // 100 bytes is less than the 132 bytes that the expected message gives as the fixed part of a
  // domain configuration.
  truncated.resize(100);
  const std::string cut = file("cut.cfg", truncated);
  SystemOptions wrong_signature;
  // A changed signature makes the system configuration unreadable as one.
  wrong_signature.signature = "JHSYSX";
  const std::string bad_system = file("bad-system.cfg", system_config(wrong_signature));
  // CPU set bytes: bit 0 of the second byte is CPU 8, as the expected message shows. The all-zero
  // set {0x00} gives no CPU.
  const std::string cpu8 = guest_config("guest0", {0x00, 0x01}, "cpu8.cfg");
  const std::string no_cpu = guest_config("guest0", {0x00}, "nocpu.cfg");
  DomainOptions empty_region;
  // Region #1, counting from zero, sits at 0x50000000 with size 0, which the check reports as
  // empty.
  empty_region.regions = {SampleRegion{}, SampleRegion{0x90000000, 0x50000000, 0, kUsableRegionFlags}};
  const std::string empty_cfg = file("empty-region.cfg", domain_config(empty_region));
  // Directory used as "image.bin" to test the regular-file check.
  std::filesystem::create_directories(sandbox_.path("adir"));
  const std::string def_with = plain_definition("guest0", gconf_);

  struct Case {
    const char* what;
    std::string def;
    std::string line;
  };
  const Case cases[] = {
      {"address without 0x", plain_definition("guest0", gconf_, "40000000"),
       "\"image.vaddr\": \"40000000\" is not an address: write it in hexadecimal after \"0x\", e.g. "
       "\"0x40000000\""},
      {"address outside the domain's memory", plain_definition("guest0", gconf_, "0x50000000"),
       "\"image.vaddr\": 0x50000000 with the 3000-byte image " + bin_ +
           " does not lie inside one memory region of the domain (0x40000000-0x40ffffff); fix the address"},
      {"image runs past the region", plain_definition("guest0", gconf_, "0x40fffc00"),
       "\"image.vaddr\": 0x40fffc00 with the 3000-byte image " + bin_ +
           " does not lie inside one memory region of the domain (0x40000000-0x40ffffff); fix the address"},
      {"missing image", "{\"name\": \"guest0\", \"system\": \"" + pconf_ + "\", \"domain\": \"" + gconf_ +
           "\", \"image\": {\"bin\": \"" + sandbox_.path("nothing.bin") + "\", \"vaddr\": \"0x40000000\"}}",
       "\"image.bin\": " + sandbox_.path("nothing.bin") +
           " cannot be read: No such file or directory (os error 2); fix the path or its permissions"},
      {"image is a directory", "{\"name\": \"guest0\", \"system\": \"" + pconf_ + "\", \"domain\": \"" + gconf_ +
           "\", \"image\": {\"bin\": \"" + sandbox_.path("adir") + "\", \"vaddr\": \"0x40000000\"}}",
       "\"image.bin\": " + sandbox_.path("adir") + " is not a regular file; name the file itself"},
      {"truncated domain configuration", plain_definition("guest0", cut),
       "\"domain\": " + cut + " is refused as the daemon would refuse it (domain configuration too short (100 bytes, "
           "its fixed part needs 132)); see why with: tarvex-config check " + cut},
      {"system configuration signature", "{\"name\": \"guest0\", \"system\": \"" + bad_system +
           "\", \"domain\": \"" + gconf_ + "\", \"image\": {\"bin\": \"" + bin_ + "\", \"vaddr\": \"0x40000000\"}}",
       "\"system\": " + bad_system + " is refused as the daemon would refuse it (tarvex: Not a system configuration); "
           "see why with: tarvex-config check " + bad_system},
      {"name differs from the configuration's", plain_definition("guest1", gconf_),
       "\"name\": is \"guest1\" but the domain configuration " + gconf_ +
           " names the domain \"guest0\"; make them equal"},
      {"CPU the root does not own", plain_definition("guest0", cpu8),
       "\"domain\": " + cpu8 + " gives the domain CPU 8, which the system configuration " + pconf_ +
           " does not give the root domain; choose one of the root's CPUs"},
      {"no CPU", plain_definition("guest0", no_cpu),
       "\"domain\": " + no_cpu + " gives the domain no CPU; give it at least one"},
      {"empty memory region", plain_definition("guest0", empty_cfg),
       "\"domain\": " + empty_cfg + " has memory region #1 at 0x50000000 of 0 bytes, which is empty or runs "
           "past the end of the address space; fix its size"},
      {"name breaking the name rules", plain_definition("gu\\u0007est", gconf_),
       "\"name\" holds a control character (byte 2 of the name field)"},
      {"misspelt key", plain_definition("guest0", gconf_, "0x40000000", ", \"autostrat\": true"),
       "\"autostrat\" is not a key of a guest definition here; the keys are \"name\", \"system\", \"domain\", "
           "\"image\", \"linux\", \"autostart\", \"state\""},
      {"autostart as text", plain_definition("guest0", gconf_, "0x40000000", ", \"autostart\": \"yes\""),
       "\"autostart\" must be true or false (without quotes)"},
      {"missing domain", "{\"name\": \"guest0\", \"system\": \"" + pconf_ + "\", \"image\": {\"bin\": \"" + bin_ +
           "\", \"vaddr\": \"0x40000000\"}}",
       "\"domain\" is missing: add it as a string"},
  };
  // Each case goes through all three commands in refused().
  for (const Case& c : cases) refused(c.what, c.def, c.line);
}

TEST_F(CtlChecks, LinuxBootSetProblemsAreRefusedBeforeAnythingIsSent) {
  // The device tree is compiled from the test source, so both bad blobs start from a valid one.
  Bytes v16 = dtc_compile_file(source_path("cli/src/testdata/guest.dts"));
  // The copy is taken before the version byte is edited, so the truncated blob keeps the compiled
  // version and fails only on its length.
  Bytes cut = v16;
  v16[23] = 16;  // the header's version, big-endian at 20
  const std::string old_dtb = file("old.dtb", v16);
  // Cutting the blob in half leaves its strings block outside it.
  cut.resize(cut.size() / 2);
  const std::string cut_dtb = file("cut.dtb", cut);
  // One region of 0x200000 bytes, too small to hold this kernel and device tree, gives the "No
  // space to load images" case.
  DomainOptions small;
  small.name = "linux0";
  small.cpu_set = {0x04};
  small.loader_address = kCtlLoaderAddr;
  small.regions = {SampleRegion{0x90000000, 0x40000000, 0x200000, kUsableRegionFlags}};
  const std::string small_cfg = file("small.cfg", domain_config(small));
  // Builds a linux definition with only kernel and dtb; no initrd or cmdline.
  auto linux_def = [&](const std::string& gconf, const std::string& kernel, const std::string& dtb) {
    return "{\"name\": \"linux0\", \"system\": \"" + pconf_ + "\", \"domain\": \"" + gconf +
           "\", \"linux\": {\"kernel\": \"" + kernel + "\", \"dtb\": \"" + dtb + "\"}}";
  };
  struct Case {
    const char* what;
    std::string def;
    std::string line;
  };
  const Case cases[] = {
      {"device tree of an old version", linux_def(linux_.gconf, linux_.kernel, old_dtb),
       "\"linux.dtb\": " + old_dtb +
           " is a version 16 device tree, which the reader does not take; normalise it with: dtc -I dtb "
           "-O dtb -o fixed.dtb " + old_dtb + " (and name fixed.dtb in \"linux.dtb\")"},
      {"truncated device tree", linux_def(linux_.gconf, linux_.kernel, cut_dtb),
       "\"linux.dtb\": " + cut_dtb +
           " is not a device tree the reader takes (strings block outside the blob); normalise it with: dtc -I dtb "
           "-O dtb -o fixed.dtb " + cut_dtb + " (and name fixed.dtb in \"linux.dtb\")"},
      {"no room for the boot set", linux_def(small_cfg, linux_.kernel, linux_.dtb),
       "\"linux.kernel\": no usable memory region of the domain holds the boot set (\"No space to load "
       "images\"); see the sums with: tarvex-config check --kernel ... DOMAIN-CONFIG, then give the domain a "
       "larger region or use a smaller kernel or initrd"},
      {"missing kernel", linux_def(linux_.gconf, sandbox_.path("vmlinuz"), linux_.dtb),
       "\"linux.kernel\": " + sandbox_.path("vmlinuz") +
           " cannot be read: No such file or directory (os error 2); fix the path"},
  };
  for (const Case& c : cases) refused(c.what, c.def, c.line);
}

TEST_F(CtlChecks, ADefinitionIsAJsonObjectWithOneKindOfImage) {
  struct Case {
    const char* what;
    std::string def;
    std::string line;
  };
  // An empty "linux" object still counts as given, so this definition has both kinds of image.
  const std::string both = "{\"name\": \"guest0\", \"system\": \"" + pconf_ + "\", \"domain\": \"" + gconf_ +
                           "\", \"image\": {\"bin\": \"" + bin_ + "\", \"vaddr\": \"0x0\"}, \"linux\": {}}";
  const Case cases[] = {
      {"not JSON", "{\"name\": ", "not valid JSON; check it with: python3 -m json.tool "},
      {"an array", "[]", "a guest definition is one JSON object {...}"},
      {"both images", both,
       "give exactly one of \"image\" {\"bin\", \"vaddr\"} and \"linux\" {\"kernel\", \"dtb\", \"initrd\", "
       "\"cmdline\"}"},
  };
  // Only `start` runs here; the shape checks come before anything that depends on the command.
  for (const Case& c : cases) {
    const std::string path = text_file("def.json", c.def);
    const RunResult r = ctl({"start", path});
    EXPECT_EQ(r.exit_status, 1) << c.what;
    std::string line = c.line;
    // The JSON error ends with the file's path, which is known only after text_file writes it.
    if (line.ends_with("json.tool ")) line += path;
    EXPECT_EQ(r.err, "tarvexctl: " + path + ": " + line + "\n") << c.what;
  }
  // None of these definitions reached the driver.
  EXPECT_TRUE(sandbox_.journal().empty());
}

}  // namespace
}  // namespace tarvex::test
