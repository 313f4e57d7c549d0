// Cmd's shared state-changing commands: stop, disable, debug (the status
// commands are in cmd_status.cpp, each implementation's start beside its
// class). Each is a fixed sequence of messages; the first failing step
// prints its line and ends the command, leaving what was done so far in
// place. "disable" alone clears what a failed start left enabled.
#include <algorithm>
#include <iterator>
#include <string>

#include "cli/src/cmd.h"
#include "cli/src/domain.h"
#include "cli/src/domain_name.h"
#include "cli/src/parse_args.h"
#include "daemon/src/lib/client.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"

namespace tarvex {
namespace {

constexpr uint32_t kDebugOff = 0;
constexpr uint32_t kDebugMax = 1;

// The last step of stop, and all of disable.
void send_disable() {
  out("new driver disable ioctl\n\n");
  const int32_t result = send_msg_to_server<MsgType::Disable>();
  if (result != 0) fail("tarvex_disable_ioctl fail " + std::to_string(result) + "\n");
}

}  // namespace

void Cmd::stop(const ArgMap& args) {
  const std::optional<DomainArgs> target = domain_target(args);
  if (!target) return help();

  Domain domain = Domain::new_();

  // An empty Load goes first. It places nothing, but the daemon answers it
  // only for a domain it has registered (-2 otherwise), so a stop aimed at
  // an unknown domain ends here, before Destroy and before the Disable
  // that takes the whole hypervisor down.
  LoadArgs unload{};
  unload.id = target->id;
  std::copy(std::begin(target->name), std::end(target->name), unload.name);
  out("new driver load ioctl\n\n");
  int32_t result = send_msg_to_server<MsgType::Load>(unload);
  if (result != 0) fail("tarvex_domain_load_ioctl fail " + std::to_string(result) + "\n");

  out("new driver destroy ioctl\n\n");
  result = send_msg_to_server<MsgType::Destroy>(*target);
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
  int32_t result = send_msg_to_server<MsgType::Debug>(DebugArgs{value});
  if (result != 0) fail("tarvex_debug_ioctl fail " + std::to_string(result) + "\n");
}

}  // namespace tarvex
