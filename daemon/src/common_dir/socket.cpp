/*
 * Creates the daemon's listening unix stream socket at a filesystem path and accepts connections
 * on it. create() removes any existing entry at the path, then calls bind_and_listen, which checks
 * the path, binds under an owner-only umask and listens. create() then applies the configured mode
 * and blocking flag, and only then stores the descriptor in listener_. accept() works on that
 * stored descriptor, so it relies on an earlier successful create(). Each error is a Status chain:
 * the failing step is the outer message, and the errno or path rule is the cause.
 */
#include "daemon/src/common_dir/socket.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "daemon/src/common_dir/text_escape.h"

namespace tarvex {
namespace {

// The errno becomes the cause and `message` is wrapped around it, so report() prints the message
// first and the system text after "Caused by".
Status system_error(const std::string& message, int errnum) {
  return Status::FromErrno(errnum).context(message);
}

// Owner-only bits: the socket file never exists with more than these before
// the configured permissions are applied.
constexpr mode_t kBindUmask = 0077;

// Creates, binds and listens.
Result<UniqueFd> bind_and_listen(const std::string& path) {
  const std::string message = "could not create unix socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An interior NUL would silently cut the address short, binding a different name than the one
  // asked for.
  if (path.find('\0') != std::string::npos)
    return Status::Error("paths must not contain interior null bytes").context(message);
  // The check is >= because one byte must stay free for the terminator, which the zero-initialised
  // address already holds; with a 108-byte sun_path, paths of up to 107 bytes pass.
  if (path.size() >= sizeof(address.sun_path))
    return Status::Error("path must be shorter than SUN_LEN").context(message);
  std::memcpy(address.sun_path, path.data(), path.size());
  // The length counts the family header, the path bytes and the terminating NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return system_error(message, errno);
  const mode_t previous = ::umask(kBindUmask);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length);
  // errno is saved before the umask restore, so the cause reported is bind's own.
  const int bind_errno = errno;
  ::umask(previous);
  if (bound != 0) return system_error(message, bind_errno);
  if (::listen(listener.get(), kListenBacklog) != 0) return system_error(message, errno);
  return listener;
}

}  // namespace

Status Socket::create() {
  if (!path) return Status::Error("Please provide a path first");
  struct stat st;
  // stat follows links, so a dangling symlink fails the stat and is not unlinked; bind then fails
  // with EADDRINUSE. A directory passes the stat, but unlink refuses it with EISDIR.
  if (::stat(path->c_str(), &st) == 0 && ::unlink(path->c_str()) != 0)
    return system_error("could not delete previous socket at " + quote_debug(*path), errno);

  Result<UniqueFd> bound = bind_and_listen(*path);
  if (!bound) return bound.error();
  UniqueFd listener = std::move(bound).value();

  if (permissions) {
    int rc;
    // chmod is retried while a signal interrupts it; any other error ends create with the listener
    // closed.
    do {
      rc = ::chmod(path->c_str(), static_cast<mode_t>(*permissions));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return system_error("could not set the unix socket permissions.", errno);
  }

  // FIONBIO sets or clears non-blocking mode from the `nonblocking` field, so a Socket left at the
  // default listens in blocking mode.
  int flag = nonblocking ? 1 : 0;
  if (::ioctl(listener.get(), FIONBIO, &flag) != 0)
    return system_error("Could not set unix listener to blocking or unblocking", errno);

  // listener_ is assigned only after every step succeeds; on any earlier return the local UniqueFd
  // closes the descriptor and listener_fd() stays -1.
  listener_ = std::move(listener);
  return Status::OK();
}

Result<UniqueFd> Socket::accept() {
  for (;;) {
    // The peer address is discarded. EINTR retries the call, and any other errno is returned with
    // the path in the message.
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR)
      return system_error("Could not accept connection on socket " + path.value_or(""), errno);
  }
}

}  // namespace tarvex
