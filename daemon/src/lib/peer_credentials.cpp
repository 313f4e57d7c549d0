/*
 * Reads the kernel's SO_PEERCRED record for a socket, and turns a uid into a printable name
 * through the reentrant passwd lookup.
 */
#include "daemon/src/lib/peer_credentials.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "daemon/src/common_dir/text_escape.h"

namespace tarvex {

Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Status::FromErrno(errno);
  return PeerCredentials{cred.uid, cred.pid};
}

std::string user_name(uid_t uid) {
  // The size the system suggests, grown while the entry does not fit.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // On ERANGE the buffer doubles, up to 1 MiB; from 1024 bytes that allows ten retries, after
    // which ERANGE falls through to the decimal uid.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An empty name is treated as missing, so the caller never receives an empty string.
    if (rc != 0 || found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0')
      return std::to_string(uid);
    return escape_controls(found->pw_name);
  }
}

}  // namespace tarvex
