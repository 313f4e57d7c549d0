#include "ctl/metrics.h"

#include <gtest/gtest.h>

namespace tarvex::ctl {
namespace {

// The exposition format written out by hand: families with HELP and TYPE,
// counters ending in _total, label values escaped (a line feed in a name
// is shown as the two characters \n, whose backslash the format doubles).
TEST(Metrics, ExpositionFormatWithEscapedLabels) {
  Board board;
  board.enabled = true;
  DomainView root{0, "root", "running", "0,2-3", "", {}};
  root.exits.emplace();
  DomainView guest{1, "a\"b\\c\nd", "running locked", "1", "", {}};
  guest.exits = DomainStatInfo{.vmexits_hypercall = 3,
                               .vmexits_maintenance = 5,
                               .vmexits_management = 6,
                               .vmexits_mmio = 4,
                               .vmexits_psci = 7,
                               .vmexits_smccc = 18446744073709551615u,
                               .vmexits_total = 9,
                               .vmexits_virt_irq = 1,
                               .vmexits_virt_sgi = 2};
  board.domains = {root, guest};

  const std::string text = metrics_text(true, board);
  const std::string guest_labels = "id=\"1\",name=\"a\\\"b\\\\c\\\\nd\"";
  for (const std::string& line : {
           std::string("# TYPE tarvex_up gauge\ntarvex_up 1\n"),
           std::string("# TYPE tarvex_hypervisor_enabled gauge\ntarvex_hypervisor_enabled 1\n"),
           "tarvex_domain_state{" + guest_labels + ",state=\"running locked\"} 1\n",
           std::string("tarvex_domain_cpus{id=\"0\",name=\"root\"} 3\n"),
           "tarvex_domain_cpus{" + guest_labels + "} 1\n",
           std::string("# TYPE tarvex_domain_vmexits_total counter\n"),
           "tarvex_domain_vmexits_total{" + guest_labels + "} 9\n",
           "tarvex_domain_vmexits_virt_irq_total{" + guest_labels + "} 1\n",
           "tarvex_domain_vmexits_smccc_total{" + guest_labels + "} 18446744073709551615\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  // Each family is announced once, its samples follow it.
  EXPECT_EQ(text.find("# TYPE tarvex_domain_vmexits_total"), text.rfind("# TYPE tarvex_domain_vmexits_total"));
  EXPECT_LT(text.find("# TYPE tarvex_domain_vmexits_psci_total"),
            text.find("tarvex_domain_vmexits_psci_total{id=\"0\""));
}

// A label value is the name as the text forms show it, so it is valid
// UTF-8 without control characters whatever the driver reports; the
// format's own escapes then apply to its backslashes and quotes.
TEST(Metrics, LabelValuesAreUtf8WithoutControlCharacters) {
  const struct {
    const char* what;
    std::string text;
    std::string label;
  } cases[] = {
      {"plain", "guest0", "guest0"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"escape sequence and bell", "\x1b[2J\x07", "\\\\u{1b}[2J\\\\u{7}"},
      {"carriage return and tab", "a\rb\tc", "a\\\\rb\\\\tc"},
      {"DEL and C1", "\x7f\xc2\x9b", "\\\\u{7f}\\\\u{9b}"},
      {"bytes not UTF-8", "vm\xff\xfe", "vm\\\\xFF\\\\xFE"},
      {"cut 3-byte sequence", "ab\xe2\x82", "ab\\\\xE2\\\\x82"},
      {"quote and backslash", "say \"hi\" \\", "say \\\"hi\\\" \\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(label_value(c.text), c.label);
    Board board;
    board.domains = {DomainView{3, c.text, c.text, "1", "", {}}};
    EXPECT_NE(metrics_text(true, board).find("tarvex_domain_state{id=\"3\",name=\"" + c.label + "\",state=\"" +
                                             c.label + "\"} 1\n"),
              std::string::npos);
  }
}

TEST(Metrics, NoDaemonAndNoHypervisor) {
  EXPECT_EQ(metrics_text(false, Board{}),
            "# HELP tarvex_up Whether the tarvex daemon answers on its control socket.\n"
            "# TYPE tarvex_up gauge\n"
            "tarvex_up 0\n"
            "# HELP tarvex_hypervisor_enabled Whether the hypervisor is enabled.\n"
            "# TYPE tarvex_hypervisor_enabled gauge\n"
            "tarvex_hypervisor_enabled 0\n");
}

}  // namespace
}  // namespace tarvex::ctl
