// handle_connection reads the 64-byte header completely before anything
// else; only then does it take operation_mutex(), so a shutdown never waits
// for a client that has not started a message, and never runs between a
// message's body and its operation. The body is bounded before it is read:
// configuration bodies by kMaxConfigBody, Load bodies by the total memory
// of the addressed domain.
#include "daemon/src/bin/tarvex_server_v2/serve.h"

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "daemon/src/bin/tarvex_server_v2/connection_io.h"
#include "daemon/src/bin/tarvex_server_v2/signals.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/module_dir/registry_persist.h"
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex::server {
namespace {

void pause_one_millisecond() {
  timespec left{0, 1'000'000};
  while (nanosleep(&left, &left) != 0) {
  }
}

// Logs a read of `what` (a message's "header" or "body", `length` bytes)
// that ended early; true when it completed.
bool read_completed(const ReadResult& read, const char* what, uint64_t length) {
  if (read.outcome == ReadResult::Outcome::Failed) {
    handle_error(std::string("server: handle_connection read ") + what + " fail!", read.error);
    return false;
  }
  if (read.outcome == ReadResult::Outcome::Closed) {
    print_out(std::string("server: handle_connection ") + what + " cut short: " +
              std::to_string(read.received) + " of " + std::to_string(length) +
              " bytes, message dropped\n");
    return false;
  }
  return true;
}

// Reads a body of `length` bytes and answers what `operation` answers on it.
// A body over `limit` or one that cannot be allocated is answered without
// running it; one that does not arrive gets no answer (nullopt).
template <typename Operation>
std::optional<int32_t> with_body(int connection, uint64_t length, uint64_t limit,
                                 Operation operation) {
  if (length > limit) {
    print_out("server: handle_connection body_len " + std::to_string(length) +
              " over the limit of " + std::to_string(limit) + " bytes, refused\n");
    return kResultBodyTooLarge;
  }
  std::vector<uint8_t> body;
  ReadResult result;
  try {
    result = read_body(connection, length, &body);
  } catch (const std::bad_alloc&) {
    print_out("server: handle_connection body of " + std::to_string(length) +
              " bytes cannot be allocated, refused\n");
    return kResultNoMemory;
  }
  if (!read_completed(result, "body", length)) return std::nullopt;
  return operation(std::move(body));
}

// The message types whose operations change the registry or the mapping.
bool changes_registry(uint32_t msg_type) {
  switch (static_cast<MsgType>(msg_type)) {
    case MsgType::Enable:
    case MsgType::Disable:
    case MsgType::Create:
    case MsgType::Destroy:
      return true;
    default:
      return false;
  }
}

DomainQuery query_of(const MsgHeader& header) {
  DomainQuery query{header.domain_id, {}};
  std::memcpy(query.name.data(), header.domain_name, kDomainNameLen);
  return query;
}

// Runs the operation of the header's type; nullopt when no answer is due.
std::optional<int32_t> dispatch(int connection, const MsgHeader& header) {
  const DomainQuery query = query_of(header);
  switch (static_cast<MsgType>(header.msg_type)) {
    case MsgType::Enable:
      return with_body(connection, header.body_len, kMaxConfigBody, tarvex_enable);
    case MsgType::Create:
      return with_body(connection, header.body_len, kMaxConfigBody, tarvex_user_domain_create);
    case MsgType::Load: {
      const std::optional<uint64_t> memory = domain_memory_size(query);
      // Not registered: the operation answers that without the body.
      if (!memory) return tarvex_user_domain_load(query, header.load_addr, {});
      return with_body(connection, header.body_len, *memory, [&](std::vector<uint8_t> body) {
        return tarvex_user_domain_load(query, header.load_addr, std::move(body));
      });
    }
    case MsgType::Disable:
      return tarvex_disable();
    case MsgType::Start:
      return tarvex_user_domain_start(query);
    case MsgType::Destroy:
      return tarvex_user_domain_destroy(query);
    case MsgType::Debug:
      if (header.body_len != 1) return kResultInvalid;
      return with_body(connection, 1, 1,
                       [](std::vector<uint8_t> body) { return tarvex_debug(body[0]); });
    case MsgType::GetInfo:
    default:
      return tarvex_user_domain_get_info(query);
  }
}

}  // namespace

void handle_error(const std::string& message, int errnum) {
  print_out(message + " err: " + os_error_text(errnum) + " \n");
}

void handle_connection(int connection) {
  set_connection_timeouts(connection);
  MsgHeader header{};
  const ReadResult read = read_full(
      connection, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&header), sizeof header));
  if (!read_completed(read, "header", sizeof header)) return;

  std::unique_lock lock(operation_mutex());
  print_out("server: handle_connection msg_type: " + std::to_string(header.msg_type) + "\n");
  std::optional<int32_t> result;
  const bool persisted = changes_registry(header.msg_type);
  try {
    // The state file says what was in flight should the daemon die inside
    // the operation, and holds its outcome before the client hears it.
    if (persisted) persist_registry(header.msg_type);
    result = dispatch(connection, header);
    if (persisted) persist_registry();
  } catch (const ExitRequest&) {
    lock.release();  // the process is ending: no shutdown may start now
    throw;
  }
  if (!result) return;
  MsgAck ack{};
  ack.result = *result;
  if (::write(connection, &ack, sizeof ack) < 0) handle_error("server: send msg ack fail! ", errno);
}

ErrorChain serve(Socket& socket) {
  for (;;) {
    UniqueFd connection;
    if (auto error = socket.accept(&connection)) return *error;
    handle_connection(connection.get());
    pause_one_millisecond();
  }
}

}  // namespace tarvex::server
