// The Debug message switches the hypervisor's debug output through a
// request of its own, so that its answer is the driver's, never a success
// the daemon made up. The value travels as the client sent it (1 on, 0 off);
// judging any other value is the driver's business.
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {

int32_t tarvex_debug(uint8_t value) {
  const uint32_t argument = value;
  return issue_once(tarvex_debug_ioctl, &argument);
}

}  // namespace tarvex
