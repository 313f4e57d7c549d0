/*
 * Renders the board as Prometheus text. metrics_text always writes the daemon and hypervisor
 * gauges. Only when domains exist does it go on to the state gauge, the CPU gauge and one counter
 * family per entry of kExitCounters. family() writes each family's HELP and TYPE lines just before
 * its samples. Every name and state passes through label_value.
 */
#include "ctl/metrics.h"

#include "daemon/src/common_dir/text_escape.h"

namespace tarvex::ctl {
namespace {

void family(std::string& out, const std::string& name, const char* type, const char* help) {
  out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string labels(const DomainView& d) {
  return "id=\"" + std::to_string(d.id) + "\",name=\"" + label_value(d.name) + "\"";
}

// "vmexits_total" is already a total; the others gain the suffix.
std::string counter_name(const std::string& counter) {
  // For example "vmexits_mmio" becomes "tarvex_domain_vmexits_mmio_total", and "vmexits_total"
  // becomes "tarvex_domain_vmexits_total".
  return "tarvex_domain_" + (counter.ends_with("_total") ? counter : counter + "_total");
}

}  // namespace

std::string label_value(const std::string& text) {
  std::string out;
  // escape_controls leaves no line feed, the format's third escape.
  for (char c : escape_controls(text)) {
    // Only backslash and quote are escaped here. A line feed has already become the two characters
    // \n, whose backslash this loop doubles.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string metrics_text(bool daemon_up, const Board& board) {
  std::string out;
  family(out, "tarvex_up", "gauge", "Whether the tarvex daemon answers on its control socket.");
  out += std::string("tarvex_up ") + (daemon_up ? "1" : "0") + "\n";
  family(out, "tarvex_hypervisor_enabled", "gauge", "Whether the hypervisor is enabled.");
  out += std::string("tarvex_hypervisor_enabled ") + (board.enabled ? "1" : "0") + "\n";
  // With no domains the output ends after the two global gauges, so no domain family header
  // appears without samples.
  if (board.domains.empty()) return out;

  family(out, "tarvex_domain_state", "gauge", "The domain's state as the driver reports it (always 1).");
  for (const DomainView& d : board.domains)
    out += "tarvex_domain_state{" + labels(d) + ",state=\"" + label_value(d.state) + "\"} 1\n";
  family(out, "tarvex_domain_cpus", "gauge", "Number of CPUs assigned to the domain.");
  for (const DomainView& d : board.domains)
    out += "tarvex_domain_cpus{" + labels(d) + "} " + std::to_string(d.cpu_count()) + "\n";
  for (const CounterField& counter : kExitCounters) {
    const std::string name = counter_name(std::string(counter.name));
    family(out, name, "counter",
           ("Exits of the domain's CPUs to the hypervisor, " + std::string(counter.name) +
            ", summed over its CPUs.")
               .c_str());
    for (const DomainView& d : board.domains)
      if (d.exits) out += name + "{" + labels(d) + "} " + std::to_string((*d.exits).*counter.value) + "\n";
  }
  return out;
}

}  // namespace tarvex::ctl
