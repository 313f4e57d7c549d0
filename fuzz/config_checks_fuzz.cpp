// The daemon's checks of the two configuration files, reached the way a
// message reaches them: Enable runs tarvex_enable on a system configuration,
// Create runs tarvex_user_domain_create on a domain configuration with the
// hypervisor on. Whatever passes the checks goes on to the simulated driver,
// so the registry and the records built from a hostile configuration are
// exercised too.
//
// Input: byte 0 selects the file (even: system, odd: domain); the rest is
// the file. A system configuration meets a driver that is off, a domain
// configuration one that is on with no guest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/tarvex_ops.h"
#include "fuzz/simulated_driver.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_config_checks: %s\n", what);
  std::abort();
}

void system_config(std::vector<uint8_t> body) REQUIRES(tarvex::operation_lock()) {
  if (tarvex::fuzz::asks_too_much_memory(body)) return;
  tarvex::fuzz::reset_to_off();
  if (tarvex::tarvex_enable(body) == 0 && !tarvex::domain_registry().root_domain())
    fault("Enable answered 0 without a root domain");
}

void domain_config(std::vector<uint8_t> body) REQUIRES(tarvex::operation_lock()) {
  tarvex::fuzz::reset_to_on();
  const tarvex::DomainRegistry& registry = tarvex::domain_registry();
  const std::size_t before = registry.domains().size();
  const int32_t result = tarvex::tarvex_user_domain_create(body);
  // Registered exactly when the driver took it.
  if ((result == 0) != (registry.domains().size() == before + 1))
    fault("Create's answer and the registry disagree");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::start_simulated_driver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> body(data + 1, data + size);
  tarvex::OperationGuard lock(tarvex::operation_lock());  // as the serving loop holds it
  if (data[0] % 2 == 0)
    system_config(std::move(body));
  else
    domain_config(std::move(body));
  return 0;
}
