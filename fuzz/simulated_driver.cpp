#include "fuzz/simulated_driver.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/registry_persist.h"
#include "daemon/src/module_dir/tarvex_ops.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::fuzz {
namespace {

test::Sandbox* sandbox = nullptr;

[[noreturn]] void stop(const char* why) {
  std::fprintf(stderr, "fuzz target: %s\n", why);
  std::abort();
}

// Same file through the redirected fixed path and through the sandbox.
bool redirected(const char* fixed_path, const std::string& sandbox_path) {
  struct stat through_fixed {}, through_sandbox {};
  return ::stat(fixed_path, &through_fixed) == 0 && ::stat(sandbox_path.c_str(), &through_sandbox) == 0 &&
         through_fixed.st_dev == through_sandbox.st_dev && through_fixed.st_ino == through_sandbox.st_ino;
}

// Anything registered or mapped: the daemon is not Off.
bool holds_anything(const DomainRegistry& registry) {
  return !registry.domains().empty() || registry.root_domain() || registry.tarvex_mem();
}

void drop_journal() {
  std::error_code ignored;
  std::filesystem::remove(sandbox->path("devsim/journal.jsonl"), ignored);
}

}  // namespace

void start_simulated_driver() {
  if (sandbox) return;
  // Lives until the process ends; its destructor removes the directory on
  // an orderly exit of the fuzzer. Enable flushes the hypervisor memory
  // synchronously, so a sandbox on a memory file system is much faster.
  const char* parent = std::getenv("TARVEX_FUZZ_SANDBOX_PARENT");
  static test::Sandbox instance(parent && *parent ? parent : "/tmp");
  instance.activate();
  if (!redirected(TARVEX_DEVICE_PATH, instance.path("dev/tarvex")))
    stop("/dev/tarvex is not redirected into the sandbox: run with LD_PRELOAD=<devsim library>");
  test::write_bytes(instance.path("lib/firmware/tarvex.bin"), test::firmware_image());
  // The daemon's state directory, as its start-up opens it: every message
  // that changes the registry writes the state file there.
  if (!open_state_dir().ok() || !std::filesystem::is_directory(instance.path("run/tarvex")))
    stop("the state directory /run/tarvex could not be opened in the sandbox");
  sandbox = &instance;
}

void reset_to_off() {
  const std::string journal = sandbox->path("devsim/journal.jsonl");
  DomainRegistry& registry = domain_registry();
  const bool untouched = !std::filesystem::exists(journal) && !holds_anything(registry);
  if (untouched) return;
  tarvex_user_domain_destroy_all();
  tarvex_disable();
  if (holds_anything(registry)) {
    registry.reset();
    test::write_file(sandbox->path("devsim/state"), "");
  }
  drop_journal();
}

void reset_to_on() {
  tarvex_user_domain_destroy_all();
  const DomainRegistry& registry = domain_registry();
  const bool only_root = registry.domains().size() == 1 && registry.root_domain() &&
                         registry.domains()[0] == registry.root_domain() && registry.tarvex_mem();
  if (!only_root) {
    reset_to_off();
    enable_sample();
  }
  drop_journal();
}

void enable_sample() {
  test::Bytes config = test::system_config();
  if (tarvex_enable(config) != 0) stop("the sample system configuration was refused");
}

bool asks_too_much_memory(std::span<const uint8_t> system_config) {
  constexpr std::size_t kEnd = config::kHypervisorMemSizeOffset + sizeof(uint64_t);
  return system_config.size() >= kEnd &&
         load_le<uint64_t>(system_config, config::kHypervisorMemSizeOffset) > kMaxFuzzedHypervisorMemory;
}

}  // namespace tarvex::fuzz
