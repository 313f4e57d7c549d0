// "start" of plain binary-image domains: the name is checked first, then
// the hypervisor is enabled, the domain created, its one image loaded at
// "--vaddr" and the domain started. A failure after Create leaves the
// domain as it stands: "stop" (or "disable") is the way back.
#include <string>

#include "cli/src/cmd.h"
#include "cli/src/domain.h"
#include "cli/src/domain_config.h"
#include "cli/src/parse_args.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"

namespace tarvex {

void CommonDomainCmd::start(const ArgMap& args) {
  out("CommonDomainCmd start\n");
  auto values = get_arg_values(args, {"--pconf", "--gconf", "--bin", "--vaddr"});
  if (!values) return help();
  const auto& [pconf, gconf, bin, vaddr] = *values;

  // The configuration is read once: the name checked here, the file
  // Create sends and the name the loads are addressed by all come from
  // the same bytes. A name the daemon would refuse, or could not find
  // again, stops the command before the hypervisor is enabled.
  const FileSnapshot gconf_file = FileSnapshot::take(gconf);
  check_config_name(gconf_file);

  Domain domain = Domain::new_();
  domain.enable(pconf);
  domain.create(gconf_file);

  DomainConfig config = DomainConfig::from(gconf_file);
  const std::string name = config.checked_name(gconf);
  auto addr = parse_u64_hex_0x(vaddr);
  if (!addr) bad_option_value("--vaddr", vaddr, "0x followed by hexadecimal digits, at most 64 bits");

  domain.load(name, bin, *addr);
  domain.start(name);
}

}  // namespace tarvex

