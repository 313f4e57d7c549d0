#include "ctl/metrics.h"

#include <gtest/gtest.h>

namespace tarvex::ctl {
namespace {

// The exposition format written out by hand: families with HELP and TYPE,
// counters ending in _total, label values escaped.
TEST(Metrics, ExpositionFormatWithEscapedLabels) {
  Board board;
  board.enabled = true;
  DomainView root{0, "root", "running", "0,2-3", "", {}};
  root.exits.emplace();
  root.exits->fill(0);
  DomainView guest{1, "a\"b\\c\nd", "running locked", "1", "", {}};
  guest.exits = std::array<uint64_t, 9>{9, 1, 2, 3, 4, 5, 6, 7, 18446744073709551615u};
  board.domains = {root, guest};

  const std::string text = metrics_text(true, board);
  const std::string guest_labels = "id=\"1\",name=\"a\\\"b\\\\c\\nd\"";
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
