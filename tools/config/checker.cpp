// Structural checks stop at the first refusal, as the daemon does: what
// follows a refused fixed part or table cannot be read. Name rules and the
// boot set are judged only on a structurally sound file.
#include "tools/config/checker.h"

#include <string_view>

#include "daemon/src/lib/config_check.h"
#include "daemon/src/lib/config_fields.h"
#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/utf8.h"
#include "tools/config/config_view.h"
#include "tools/config/readable.h"
#include "tools/config/text_printer.h"

namespace tarvex::configtool {
namespace {

namespace cfg = config;
using Kind = cfg::ConfigRefusal::Kind;

std::string quote_line(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return "\"" + line + "\"";
}

// The refusal in words, with the daemon's own line and answer.
void report_refusal(const cfg::ConfigRefusal& r, bool system, CheckReport& report) {
  const std::string answer = std::string(system ? "Enable" : "Create") + " answers -22 with " +
                             quote_line(system ? cfg::system_refusal_line(r) : cfg::domain_refusal_line(r));
  const char* expected = system ? cfg::kSystemSignature : cfg::kDomainSignature;
  switch (r.kind) {
    case Kind::Signature:
      report.fail(std::string("signature: not \"") + expected + "\"", {answer});
      return;
    case Kind::Revision:
      report.fail("revision " + std::to_string(r.revision) + ", only " + std::to_string(cfg::kRevision) +
                      " is accepted",
                  {answer});
      return;
    case Kind::FixedPartShort:
      report.fail("size: " + std::to_string(r.size) + " bytes, the fixed part needs " + std::to_string(r.needed) +
                      " (" + std::to_string(r.needed - r.size) + " short)",
                  {answer});
      return;
    case Kind::TablesShort:
      break;
  }
  // The daemon also refuses counts that wrap the format's 32-bit size; such
  // tables need more than 4 GiB, so they never fit a file either.
  report.fail("size: " + std::to_string(r.size) + " bytes, the tables their counts announce need " +
                  std::to_string(r.needed) + " (" + std::to_string(r.needed - r.size) + " short)",
              {answer});
}

void check_body_limit(std::span<const uint8_t> file, CheckReport& report) {
  if (file.size() > cfg::kMaxConfigBody) {
    report.fail("size: " + std::to_string(file.size()) + " bytes, over the daemon's limit of " +
                human_size(cfg::kMaxConfigBody) + " for a configuration");
  }
}

void check_system(std::span<const uint8_t> file, CheckReport& report) {
  check_body_limit(file, report);
  if (auto refusal = cfg::check_system_config(file)) return report_refusal(*refusal, true, report);
  const cfg::SystemFields s = cfg::read_system_fields(file);
  report.pass("signature \"" + std::string(cfg::kSystemSignature) + "\", revision " + std::to_string(s.revision));
  const uint32_t size = cfg::system_config_size(file);
  report.pass("size: " + std::to_string(file.size()) + " bytes hold the fixed part and the root domain's tables (" +
              std::to_string(size) + " bytes)");
  // Enable places the configuration behind the firmware's share of the
  // hypervisor memory; a memory that cannot even hold the configuration
  // is refused whatever the firmware.
  if (size >= s.hypervisor_memory_size) {
    report.fail("hypervisor memory " + human_size(s.hypervisor_memory_size) + " cannot hold the " +
                std::to_string(size) + "-byte configuration (Enable answers -22)");
  } else {
    report.pass("hypervisor memory " + human_size(s.hypervisor_memory_size) + " holds the configuration, " +
                human_size(s.hypervisor_memory_size - size) + " left for the firmware and its per-CPU data");
  }
}

void check_name(std::span<const uint8_t, cfg::kNameLen> field, CheckReport& report) {
  // The same rules as Create and tarvex_cli start apply, in their order.
  if (auto problem = check_domain_name(field)) {
    report.fail("name " + quoted_name(field) + ": " + describe(*problem, cfg::kNameLen));
    return;
  }
  report.pass("name " + quoted_name(field));
}

void check_domain(std::span<const uint8_t> file, const std::optional<BootSetFiles>& boot, CheckReport& report) {
  check_body_limit(file, report);
  if (auto refusal = cfg::check_domain_config(file)) return report_refusal(*refusal, false, report);
  report.pass("signature \"" + std::string(cfg::kDomainSignature) + "\"");
  report.pass("size: " + std::to_string(file.size()) + " bytes hold the fixed part and the tables (" +
              std::to_string(cfg::domain_tables(file).end) + " bytes)");
  const cfg::DomainFields f = cfg::read_domain_fields(file);
  check_name(f.name, report);
  if (boot) check_boot_set(*cfg::memory_regions(file), f.loader_address, *boot, report);
}

}  // namespace

CheckReport check_config(std::span<const uint8_t> file, const std::optional<BootSetFiles>& boot) {
  CheckReport report;
  const std::optional<ConfigKind> kind = detect_kind(file);
  if (!kind) {
    report.fail("signature: neither \"" + std::string(cfg::kSystemSignature) + "\" nor \"" +
                    cfg::kDomainSignature + "\"",
                {"Enable answers -22 with " + quote_line(cfg::system_refusal_line({Kind::Signature})),
                 "Create answers -22 with " + quote_line(cfg::domain_refusal_line({Kind::Signature}))});
    return report;
  }
  if (*kind == ConfigKind::System) {
    check_system(file, report);
  } else {
    check_domain(file, boot, report);
  }
  return report;
}

}  // namespace tarvex::configtool
