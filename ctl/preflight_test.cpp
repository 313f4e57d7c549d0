#include "ctl/preflight.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/samples.h"
#include "tests/support/temp_dir.h"

namespace tarvex::ctl {
namespace {

using test::Bytes;

// A plain guest "guest0" whose files are built from the formats: the root
// owns CPUs 0-7, the guest takes CPU 1 and one 16 MiB region at guest
// address 0x40000000, and a 4 KiB image goes to its start. Each case
// changes one thing and names the part of the refusal it expects.
class Preflight : public testing::Test {
 protected:
  struct Setup {
    test::SystemOptions system;
    test::DomainOptions domain;
    std::size_t image_size = 4096;
    std::string vaddr = "0x40000000";
    Board board = idle_board();
    bool image_present = true;
  };

  static Board idle_board() {
    Board board;
    board.enabled = true;
    board.domains.push_back(DomainView{0, "root", "running", "0-7", ""});
    return board;
  }

  Result<PreparedStart, CtlError> run(const Setup& s) {
    test::write_bytes(dir_.file("system.cfg"), test::system_config(s.system));
    test::write_bytes(dir_.file("domain.cfg"), test::domain_config(s.domain));
    if (s.image_present) test::write_bytes(dir_.file("image.bin"), test::binary_image(s.image_size));
    GuestDefinition def;
    def.name = "guest0";
    def.system = dir_.file("system.cfg");
    def.domain = dir_.file("domain.cfg");
    def.image = PlainImage{dir_.file("image.bin"), s.vaddr};
    return preflight(def, "guest0.json", s.board);
  }

  test::TempDir dir_{"ctlpre"};
};

TEST_F(Preflight, AValidGuestIsPreparedWithTheBytesThatWereChecked) {
  const Setup s;
  auto prepared = run(s);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(prepared->system_bytes, test::system_config(s.system));
  EXPECT_EQ(prepared->domain_bytes, test::domain_config(s.domain));
  EXPECT_EQ(prepared->vaddr, 0x40000000u);
  EXPECT_EQ(prepared->image.size(), 4096u);
  EXPECT_FALSE(prepared->boot.has_value());
}

// An image that ends exactly at the region's end fits; one byte further
// does not.
TEST_F(Preflight, TheImageMustEndInsideTheRegion) {
  Setup fits;
  fits.vaddr = "0x40fff000";
  EXPECT_TRUE(run(fits).ok());
  Setup past;
  past.vaddr = "0x40fff001";
  auto refused = run(past);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "guest0.json: \"image.vaddr\": 0x40fff001 with the 4096-byte image " + dir_.file("image.bin") +
                " does not lie inside one memory region of the domain (0x40000000-0x40ffffff); fix the address");
}

TEST_F(Preflight, EachProblemIsRefusedWithItsFieldAndFix) {
  struct Case {
    const char* what;
    std::function<void(Setup&)> change;
    std::string expected;  // a part of the one line
  };
  const Case cases[] = {
      {"a CPU the root does not own", [](Setup& s) { s.domain.cpu_set = {0x00, 0x01}; },
       "gives the domain CPU 8, which the system configuration"},
      {"no CPU at all", [](Setup& s) { s.domain.cpu_set = {0x00}; }, "gives the domain no CPU; give it at least one"},
      {"a CPU a running guest holds",
       [](Setup& s) { s.board.domains.push_back(DomainView{3, "other", "running", "1", ""}); },
       "gives the domain CPU 1, which the running guest \"other\" holds; choose a free CPU or stop that guest"},
      {"a CPU a running guest holds in a range",
       [](Setup& s) { s.board.domains.push_back(DomainView{3, "other", "running", "0-2", ""}); },
       "which the running guest \"other\" holds"},
      {"the same name already running",
       [](Setup& s) { s.board.domains.push_back(DomainView{4, "guest0", "running", "5", ""}); },
       "\"name\": a domain \"guest0\" is already running (id 4); stop it first: tarvexctl stop guest0"},
      {"another name in the configuration", [](Setup& s) { s.domain.name = "guest1"; },
       "\"name\": is \"guest0\" but the domain configuration"},
      {"a system configuration the daemon refuses", [](Setup& s) { s.system.signature = "XXSYST"; },
       "\"system\": "},
      {"an address without 0x", [](Setup& s) { s.vaddr = "40000000"; },
       "\"image.vaddr\": \"40000000\" is not an address: write it in hexadecimal after \"0x\""},
      {"an address outside every region", [](Setup& s) { s.vaddr = "0x80000000"; },
       "does not lie inside one memory region of the domain"},
      {"a missing image", [](Setup& s) { s.image_present = false; }, "\"image.bin\": "},
  };
  for (const Case& c : cases) {
    Setup s;
    c.change(s);
    std::filesystem::remove(dir_.file("image.bin"));
    auto refused = run(s);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error().message.rfind("guest0.json: ", 0), 0u) << c.what << ": " << refused.error().message;
    EXPECT_NE(refused.error().message.find(c.expected), std::string::npos)
        << c.what << ": " << refused.error().message;
  }
}

// The line quotes outside text (a path, a name from sysfs): control
// characters in it are escaped, so the line stays one line.
TEST_F(Preflight, OutsideTextInTheRefusalIsEscaped) {
  Setup s;
  s.board.domains.push_back(DomainView{3, "evil\n\x1b[2J", "running", "1", ""});
  auto refused = run(s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.find('\n'), std::string::npos) << refused.error().message;
  EXPECT_EQ(refused.error().message.find('\x1b'), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace tarvex::ctl
