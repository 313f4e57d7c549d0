/*
 * Rewrites absolute paths that name the simulated driver's fixed files to the same path under the
 * directory in $TARVEX_SIM_ROOT, without allocating. redirect skips null and relative paths, reads
 * the root through sandbox_root on every call, matches the path against kDriverPaths with
 * is_driver_path, and joins root and path into the caller's PathBuffer. sandbox_path joins any
 * suffix to the root the same way.
 */
#include "devsim/src/redirect.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvex::devsim {
namespace {

// Every fixed path of the two programs and of the driver they talk to.
constexpr const char* kDriverPaths[] = {
    "/dev/tarvex",
    "/sys/devices/tarvex",
    "/lib/firmware/tarvex.bin",
    "/tmp/tarvex_socket",
    "/tmp/tarvex_server_v2.lock",
    "/tmp/tarvex_server",
    "/run/tarvex",
    "/usr/local/libexec/tarvex",
    "/etc/tarvex",
    // The simulated machine's boot: a sandbox is one boot of its own.
    "/proc/sys/kernel/random/boot_id",
};

bool is_driver_path(const char* path) {
  for (const char* prefix : kDriverPaths) {
    std::size_t n = std::strlen(prefix);
    // A prefix matches only whole path components: "/tmp/tarvex_server/x" matches
    // "/tmp/tarvex_server" but "/tmp/tarvex_serverX" does not, which is why the v2 lock file has
    // its own entry.
    if (std::strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/')) return true;
  }
  return false;
}

bool join(const char* root, const char* path, PathBuffer& buffer) {
  std::size_t root_len = std::strlen(root);
  std::size_t path_len = std::strlen(path);
  // The +1 reserves room for the terminating NUL, which the second memcpy copies from path.
  if (root_len + path_len + 1 > sizeof buffer.text) return false;
  std::memcpy(buffer.text, root, root_len);
  std::memcpy(buffer.text + root_len, path, path_len + 1);
  return true;
}

}  // namespace

const char* sandbox_root() {
  const char* root = std::getenv("TARVEX_SIM_ROOT");
  return (root && *root) ? root : nullptr;
}

bool redirect(const char*& path, PathBuffer& buffer) {
  // Null and relative paths pass through unchanged and count as success, since only absolute names
  // can match the table.
  if (!path || path[0] != '/') return true;
  const char* root = sandbox_root();
  if (!root || !is_driver_path(path)) return true;
  if (!join(root, path, buffer)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // path now points into buffer, so the caller must keep buffer alive for as long as it uses path.
  path = buffer.text;
  return true;
}

bool sandbox_path(const char* relative, PathBuffer& buffer) {
  const char* root = sandbox_root();
  return root && join(root, relative, buffer);
}

}  // namespace tarvex::devsim
