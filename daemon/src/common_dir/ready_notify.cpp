/*
 * Sends a readiness datagram to a service manager over a unix socket. notify_service_manager turns
 * an address into a sockaddr_un, either a path or, after a leading '@', an abstract name, and
 * sends the message once from a fresh datagram socket. notify_ready takes the address from the
 * environment and sends nothing when it is unset or empty. Every failure is wrapped with the same
 * context line.
 */
#include "daemon/src/common_dir/ready_notify.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "daemon/src/lib/unique_fd.h"

namespace tarvex {
namespace {

constexpr char kAbstractPrefix = '@';

// A code of 0 marks errors that did not come from a system call.
Status refused(const std::string& why, int code = 0) {
  return Status::Error(why, code).context("could not notify the service manager");
}

}  // namespace

Status notify_service_manager(const std::string& address, const std::string& message) {
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  const bool abstract = !address.empty() && address.front() == kAbstractPrefix;
  if (!abstract && (address.empty() || address.front() != '/'))
    return refused("unsupported notify socket address \"" + address + "\"");
  // The check leaves room for the NUL a path needs, and an embedded NUL would cut the name short,
  // so it is refused.
  if (address.size() >= sizeof(peer.sun_path) || address.find('\0') != std::string::npos)
    return refused("notify socket address does not fit a unix socket address");
  std::memcpy(peer.sun_path, address.data(), address.size());
  // An abstract name starts with a NUL byte and is exactly as long as given;
  // a path carries its terminating NUL.
  if (abstract) peer.sun_path[0] = '\0';
  // For "@name" the length is the sun_path offset plus 5. For "/run/x" it is the offset plus 7,
  // which counts the NUL.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return refused(os_error_text(errno), errno);
  // MSG_NOSIGNAL keeps a send that fails on a broken socket from raising SIGPIPE in the daemon.
  const ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&peer), length);
  if (sent < 0) return refused(os_error_text(errno), errno);
  if (static_cast<std::size_t>(sent) != message.size()) return refused("short send");
  return Status::OK();
}

Status notify_ready() {
  const char* address = std::getenv(kNotifySocketEnv);
  if (address == nullptr || *address == '\0') return Status::OK();
  return notify_service_manager(address, kReadyMessage);
}

}  // namespace tarvex
