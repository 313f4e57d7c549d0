/*
 * Builds the daemon's audit lines. requester_of reads the peer's credentials and its process name
 * from /proc, and audit_line joins them with a description of the message header and the result.
 * Text from outside, namely the comm and a domain name, goes through quote_debug. A failed
 * credential read, a pid of zero or less, or an unreadable comm shows as "?".
 */
#include "daemon/src/bin/tarvex_server_v2/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex::server {
namespace {

// The kernel's TASK_COMM_LEN: 15 bytes and a line feed fit.
constexpr std::size_t kCommBytes = 16;

// One read of 17 bytes is enough: a 15-byte comm and its line feed take 16. Only a single trailing
// line feed is dropped.
std::string comm_of(pid_t pid) {
  // A pid of zero or less names no process whose comm could be read.
  if (pid <= 0) return "?";
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "?";
  char bytes[kCommBytes + 1];
  const ssize_t n = ::read(fd.get(), bytes, sizeof bytes);
  if (n <= 0) return "?";
  std::string_view comm(bytes, static_cast<std::size_t>(n));
  if (comm.ends_with('\n')) comm.remove_suffix(1);
  return quote_debug(comm);
}

std::string target(const MsgHeader& header) {
  // An id of -1 means the domain is addressed by name; any other id is shown as a number, e.g. "id
  // 3".
  if (header.domain_id != -1) return "id " + std::to_string(header.domain_id);
  // strnlen keeps the read inside the kDomainNameLen-byte field even when the name fills it with
  // no NUL.
  const auto* name = reinterpret_cast<const char*>(header.domain_name);
  return quote_debug(std::string_view(name, ::strnlen(name, kDomainNameLen)));
}

std::string bytes(uint64_t n) { return " (" + std::to_string(n) + " bytes)"; }

std::string request(const MsgHeader& header) {
  switch (static_cast<MsgType>(header.msg_type)) {
    case MsgType::Enable: return "Enable" + bytes(header.body_len);
    case MsgType::Disable: return "Disable";
    case MsgType::Create: return "Create" + bytes(header.body_len);
    case MsgType::Load: {
      char addr[24];
      // 24 bytes hold "0x", up to 16 hex digits and the NUL, e.g. "0x80000000".
      std::snprintf(addr, sizeof addr, "0x%llx", static_cast<unsigned long long>(header.load_addr));
      return "Load domain " + target(header) + " at " + addr + bytes(header.body_len);
    }
    case MsgType::Start: return "Start domain " + target(header);
    case MsgType::Destroy: return "Destroy domain " + target(header);
    case MsgType::Debug: return "Debug";
    case MsgType::GetInfo: break;
  }
  return "GetInfo";  // never audited
}

}  // namespace

// Every type numbered below GetInfo is audited; GetInfo and every higher value are not.
bool audited(uint32_t msg_type) { return msg_type < static_cast<uint32_t>(MsgType::GetInfo); }

Requester requester_of(int connection) {
  Result<PeerCredentials> cred = peer_credentials(connection);
  // With no credentials there is no pid, so the comm is not read either.
  if (!cred) return {std::nullopt, "?"};
  return {*cred, comm_of(cred->pid)};
}

std::string audit_line(const Requester& who, const MsgHeader& header, std::optional<int32_t> result) {
  std::string line = "audit: ";
  if (who.credentials)
    line += "uid " + std::to_string(who.credentials->uid) + " pid " + std::to_string(who.credentials->pid);
  else
    line += "uid ? pid ?";
  line += " comm " + who.comm + " " + request(header) + " result ";
  // e.g. a result of -22 gives "result -22", and nullopt gives "result none (message incomplete)".
  line += result ? std::to_string(*result) : "none (message incomplete)";
  line += '\n';
  return line;
}

}  // namespace tarvex::server
