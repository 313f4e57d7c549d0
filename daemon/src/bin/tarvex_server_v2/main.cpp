// tarvex_server_v2: the one process that drives the hypervisor driver.
// Start-up order: SIGPIPE ignored, single-instance lock, state directory,
// detach, signal thread, registry restore, control socket, then serve until
// a signal ends the process.
// With --foreground a service manager supervises it: no detach, and
// readiness is reported once the socket listens.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/src/bin/tarvex_server_v2/options.h"
#include "daemon/src/bin/tarvex_server_v2/serve.h"
#include "daemon/src/bin/tarvex_server_v2/signals.h"
#include "daemon/src/common_dir/daemonize.h"
#include "daemon/src/common_dir/instance_lock.h"
#include "daemon/src/common_dir/ready_notify.h"
#include "daemon/src/common_dir/socket.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/module_dir/operation_lock.h"
#include "daemon/src/module_dir/registry_persist.h"
#include "daemon/src/module_dir/registry_restore.h"

namespace tarvex::server {
namespace {

constexpr uint32_t kSocketPermissions = 0700;

[[noreturn]] void refuse(const std::string& line) { throw ExitRequest::refusal(line); }

[[noreturn]] void error_return(const Status& error) {
  refuse("Error: " + error.report() + "\n");
}

UniqueFd take_lock_file() {
  Result<UniqueFd> lock = take_instance_lock(LOCK_FILE_PATH);
  if (!lock) refuse(lock.error().message() + "\n");
  return std::move(lock).value();
}

[[noreturn]] void run(RunMode mode) {
  UniqueFd lock = take_lock_file();
  // Before the detach, so that a refusal reaches whoever started the
  // daemon: serving without a state file to trust would lose domains.
  if (Status error = open_state_dir(); !error.ok()) refuse(error.message() + "\n");

  Daemonizer daemonizer = Daemonizer::new_();
  if (auto error = daemonizer.working_directory(WORK_DIR)) fatal("invalid path: " + error->debug());
  const bool foreground = mode == RunMode::Foreground;
  if (auto error = foreground ? daemonizer.settle() : daemonizer.start())
    std::fprintf(stderr, "DaemonizeError: %s\n", error->message().c_str());
  else
    out("tarvex_server start ...\n");

  if (Status error = setup_signal_handler(); !error.ok())
    refuse("Failed to initialize signal handler: " + error.message() + "\n");
  {
    OperationGuard restoring(operation_lock());  // a shutdown waits for it
    restore_registry();
  }

  Socket socket;
  socket.path = CONTROL_SOCKET_PATH;
  socket.permissions = kSocketPermissions;
  socket.nonblocking = true;  // the serving loop polls it
  if (Status error = socket.create(); !error.ok())
    error_return(error.context("Could not create the socket"));
  // Only now can a client connect: a supervisor that starts clients after
  // readiness never races the listener.
  if (foreground) {
    if (Status error = notify_ready(); !error.ok()) error_return(error);
  }

  error_return(serve(socket));
}

}  // namespace
}  // namespace tarvex::server

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Detached, the streams usually go to a file: every line must be there
  // when it happens, not when a buffer fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tarvex::flush_out_after_each_write();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    tarvex::server::run(tarvex::server::startup_mode(args));
  } catch (const tarvex::ExitRequest& request) {
    tarvex::server::end_process(tarvex::finish(request));
  }
}
