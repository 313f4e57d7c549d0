// Decides which file paths belong to the simulated driver's sandbox.
//
// The programs use fixed absolute paths ("/dev/tarvex", "/tmp/tarvex_socket",
// ...). While $TARVEX_SIM_ROOT names a sandbox directory, each of those paths
// (exactly, or followed by '/' and more) is rewritten to the same path below
// the sandbox root. The variable is read on every call, so a test process can
// move between sandboxes with setenv. Nothing here allocates: interposed libc
// entries run in every kind of process, including early and in signal-heavy
// code.
#ifndef TARVEX_DEVSIM_REDIRECT_H_
#define TARVEX_DEVSIM_REDIRECT_H_

#include <limits.h>

#include <cstddef>

namespace tarvex::devsim {

struct PathBuffer {
  char text[PATH_MAX];
};

// The sandbox root, or nullptr when no sandbox is active (unset or empty).
const char* sandbox_root();

// Leaves `path` untouched when it is not a driver path (or no sandbox is
// active, or it is null); otherwise points it at the sandboxed path, written
// into `buffer`. False, with errno = ENAMETOOLONG, when that does not fit.
bool redirect(const char*& path, PathBuffer& buffer);

// $TARVEX_SIM_ROOT + `relative` ("/dev/tarvex", "/devsim/state", ...) into
// `buffer`. REQUIRES: a sandbox is active. False when it does not fit.
bool sandbox_path(const char* relative, PathBuffer& buffer);

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_REDIRECT_H_
