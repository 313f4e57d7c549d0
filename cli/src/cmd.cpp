// The state-changing commands of plain domains: start, stop, disable, debug.
// Each is a fixed sequence of Domain operations; the first failing step
// prints its line and ends the command, leaving what was done so far in
// place. "disable" alone clears what a failed start left enabled.
#include <algorithm>
#include <iterator>
#include <string>

#include "cli/src/cmd.h"
#include "cli/src/domain.h"
#include "cli/src/domain_config.h"
#include "cli/src/domain_name.h"
#include "cli/src/parse_args.h"
#include "daemon/src/lib/client.h"
#include "daemon/src/lib/exit_request.h"

namespace tarvex {
namespace {

constexpr uint32_t kDebugOff = 0;
constexpr uint32_t kDebugMax = 1;

// The last step of stop, and all of disable.
void send_disable() {
  out("new driver disable ioctl\n\n");
  const int32_t result = send_msg_to_server(static_cast<uint32_t>(MsgType::Disable), std::monostate{});
  if (result != 0) fail("tarvex_disable_ioctl fail " + std::to_string(result) + "\n");
}

}  // namespace

void CommonDomainCmd::start(const ArgMap& args) {
  out("CommonDomainCmd start\n");
  auto values = get_arg_values(args, {"--pconf", "--gconf", "--bin", "--vaddr"});
  if (!values) return help();
  const auto& [pconf, gconf, bin, vaddr] = *values;

  // A name the daemon would refuse, or could not find again, stops the
  // command before the hypervisor is enabled.
  check_config_name(gconf);

  Domain domain = Domain::new_();
  domain.enable(pconf);
  domain.create(gconf);

  DomainConfig config = DomainConfig::new_(gconf);
  const std::string name = config.checked_name(gconf);
  auto addr = parse_u64_hex_0x(vaddr);
  if (!addr) bad_option_value("--vaddr", vaddr, "0x followed by hexadecimal digits, at most 64 bits");

  domain.load(name, bin, {}, *addr);
  domain.start(name);
}

void Cmd::stop(const ArgMap& args) {
  const std::optional<DomainArgs> target = domain_target(args);
  if (!target) return help();

  Domain domain = Domain::new_();

  LoadArgs unload{};
  unload.id = target->id;
  std::copy(std::begin(target->name), std::end(target->name), unload.name);
  out("new driver load ioctl\n\n");
  int32_t result = send_msg_to_server(static_cast<uint32_t>(MsgType::Load), unload);
  if (result != 0) fail("tarvex_domain_load_ioctl fail " + std::to_string(result) + "\n");

  out("new driver destroy ioctl\n\n");
  result = send_msg_to_server(static_cast<uint32_t>(MsgType::Destroy), *target);
  if (result != 0) fail("tarvex_domain_destroy_ioctl fail " + std::to_string(result) + "\n");

  send_disable();
}

void Cmd::disable() {
  Domain domain = Domain::new_();
  send_disable();
}

void Cmd::debug(const ArgMap& args) {
  uint32_t value = kDebugOff;
  if (auto e = get_arg_value(args, "-e")) {
    value = parse_u32_option("-e", *e);
  } else if (auto enable = get_arg_value(args, "--enable")) {
    value = parse_u32_option("--enable", *enable);
  }

  Domain domain = Domain::new_();
  if (value > kDebugMax) {
    out("debug [-e/--enable 1/0]\n");
    fail("tarvex_debug_ioctl fail " + std::to_string(-1) + "\n");
  }
  int32_t result = send_msg_to_server(static_cast<uint32_t>(MsgType::Debug), DebugArgs{value});
  if (result != 0) fail("tarvex_debug_ioctl fail " + std::to_string(result) + "\n");
}

}  // namespace tarvex
