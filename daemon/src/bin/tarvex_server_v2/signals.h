// SIGTERM and SIGHUP end the daemon in order: every guest domain destroyed,
// the hypervisor disabled, status 0; when the driver refuses part of that,
// one line names what is left and the status is 1. SIGINT ends only the daemon: the
// registry written, one line naming the guests left running, status 0, and
// no driver request, so the next daemon takes the guests over (what a
// service restart or a package upgrade needs). The signals are blocked in
// every thread and received with sigwait on a thread of their own, so no
// work ever runs in signal context.
//
// The shutdown and a message's operation exclude each other through
// operation_lock(): the serving loop holds it from a message's complete
// header to its acknowledgement, the shutdown takes it and never gives it
// back. Every end of the process goes through end_process(), which takes it
// too, so the process never ends in the middle of an operation and nothing
// runs destructors under the other thread's feet.
#ifndef TARVEX_SERVER_SIGNALS_H_
#define TARVEX_SERVER_SIGNALS_H_

#include "daemon/src/lib/status.h"

namespace tarvex::server {

// Blocks SIGTERM, SIGHUP and SIGINT in the calling thread (threads created later
// inherit the mask) and starts the detached signal thread.
// REQUIRES: called from the main thread before any other thread exists.
// A failed registration is returned with its errno (nothing started then).
// A thread that cannot be created is a fatal stop (ExitRequest, 101).
Status setup_signal_handler();

// Waits until no operation runs, flushes both streams and ends the process
// with `status` without running destructors.
[[noreturn]] void end_process(int status);

}  // namespace tarvex::server

#endif  // TARVEX_SERVER_SIGNALS_H_
