#include "daemon/src/bin/tarvex_server_v2/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/operation_lock.h"
#include "daemon/src/module_dir/registry_persist.h"
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex::server {
namespace {

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

// "vm1 (id 1), vm2 (id 2)", or "none".
std::string guest_list() REQUIRES(operation_lock()) {
  std::string list;
  for (const auto& entry : domain_registry().domains()) {
    if (entry->record.id == kRootDomainId) continue;
    if (!list.empty()) list += ", ";
    const auto* name = reinterpret_cast<const uint8_t*>(entry->record.name);
    list += name_in_field(std::span(name, sizeof entry->record.name)) + " (id " +
            std::to_string(entry->record.id) + ")";
  }
  return list.empty() ? "none" : list;
}

// What a shutdown's cleanup could not end, as "guests vm1 (id 1); the
// hypervisor enabled"; empty when nothing is left.
std::string left_behind() REQUIRES(operation_lock()) {
  DomainRegistry& registry = domain_registry();
  std::string left;
  if (const std::string guests = guest_list(); guests != "none") left = "guests " + guests;
  const char* hypervisor = registry.root_domain() || registry.tarvex_mem()
                               ? "the hypervisor enabled"
                               : registry.driver_mapping_left() ? "the hypervisor memory mapped"
                                                                : nullptr;
  if (hypervisor != nullptr) left += (left.empty() ? "" : "; ") + std::string(hypervisor);
  return left;
}

// Status 1 when something is left: a supervisor sees the failure (and
// restarts the daemon, which takes over what is left).
[[noreturn]] void shut_down() {
  operation_lock().lock();  // released only by the end of the process
  out("Received SIGTERM | SIGHUP, cleaning up...\n");
  int status = kExitOk;
  try {
    tarvex_user_domain_destroy_all();
    tarvex_disable();
    persist_registry();
    if (const std::string left = left_behind(); !left.empty()) {
      out("cleanup incomplete, left on the board: " + left + "\n");
      status = kExitFailure;
    }
  } catch (const ExitRequest& request) {
    status = finish(request);
  }
  end_process(status);
}

// The daemon goes, the guests and the hypervisor stay: the next daemon
// takes them over from the state file. No driver request is made.
[[noreturn]] void leave_guests_running() {
  operation_lock().lock();  // released only by the end of the process
  persist_registry();
  out("Received SIGINT, exiting without ending the guests: " + guest_list() + "\n");
  end_process(kExitOk);
}

void signal_thread(sigset_t set) {
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    if (signal_number == SIGTERM || signal_number == SIGHUP) shut_down();
    if (signal_number == SIGINT) leave_guests_running();
    // sigwait only returns the signals of `set`.
    std::fprintf(stderr, "signal thread: unexpected signal %d\n", signal_number);
  }
}

}  // namespace

Status setup_signal_handler() {
  const sigset_t set = handled_signals();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
    return Status::FromErrno(error);
  try {
    std::thread(signal_thread, set).detach();
  } catch (const std::system_error& error) {
    fatal("failed to spawn thread: " + os_error_text(error.code().value()));
  }
  return Status::OK();
}

void end_process(int status) {
  operation_lock().lock();
  flush_out();
  std::fflush(stderr);
  _exit(status);
}

}  // namespace tarvex::server
