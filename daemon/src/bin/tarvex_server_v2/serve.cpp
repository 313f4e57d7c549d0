// handle_connection reads the 64-byte header completely before anything
// else, and a body completely before its operation runs; operation_lock()
// is held only while the daemon's state is looked at or changed, never
// while a peer is still sending, so a shutdown never waits for a client.
// The body is bounded before it is read (configuration bodies by
// kMaxConfigBody, Load bodies by the total memory of the addressed domain)
// and read straight into one buffer of the announced size.
#include "daemon/src/bin/tarvex_server_v2/serve.h"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>

#include "daemon/src/bin/tarvex_server_v2/audit.h"
#include "daemon/src/bin/tarvex_server_v2/connection_io.h"
#include "daemon/src/bin/tarvex_server_v2/signals.h"
#include "daemon/src/lib/byte_buffer.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/module_dir/operation_lock.h"
#include "daemon/src/module_dir/registry_persist.h"
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex::server {
namespace {

constexpr long kPauseNanoseconds = 1'000'000;

// At least 1 ms, overshooting only by the timer slack (set to its minimum
// at start-up): an absolute deadline survives interruptions without the
// rounding a relative sleep accumulates.
void pause_one_millisecond() {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += kPauseNanoseconds;
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_nsec -= 1'000'000'000;
    ++until.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Logs a read of `what` (a message's "header" or "body", `length` bytes)
// that ended early; true when it completed.
bool read_completed(const Result<std::size_t>& read, const char* what, uint64_t length) {
  if (!read) {
    handle_error(std::string("server: handle_connection read ") + what + " fail!",
                 read.error().code());
    return false;
  }
  if (*read < length) {
    out(std::string("server: handle_connection ") + what + " cut short: " +
        std::to_string(*read) + " of " + std::to_string(length) + " bytes, message dropped\n");
    return false;
  }
  return true;
}

// An operation that needs the message's body.
using BodyOperation = std::function<int32_t(std::span<uint8_t>)>;

// A message's first step, taken under operation_lock(): either its answer
// (or none due), or the bound of the body its operation must wait for.
struct FirstStep {
  std::optional<int32_t> answer;
  uint64_t body_limit = 0;
  BodyOperation operation;  // set: read the body, then run this
};

FirstStep answer(int32_t result) { return {result, 0, {}}; }
FirstStep with_body(uint64_t limit, BodyOperation operation) {
  return {std::nullopt, limit, std::move(operation)};
}

// Reads a body of `length` bytes by `deadline`; the answer instead when the
// body is over `limit` or cannot be allocated, nothing when it does not
// arrive (both nullopt then, the reason logged).
struct Body {
  std::optional<ByteBuffer> bytes;
  std::optional<int32_t> answer;
};
Body receive_body(int connection, uint64_t length, uint64_t limit, Clock::time_point deadline) {
  if (length > limit) {
    out("server: handle_connection body_len " + std::to_string(length) +
        " over the limit of " + std::to_string(limit) + " bytes, refused\n");
    return {std::nullopt, ack_result(AckResult::BodyTooLarge)};
  }
  std::optional<ByteBuffer> body = ByteBuffer::allocate(static_cast<std::size_t>(length));
  if (!body) {
    out("server: handle_connection body of " + std::to_string(length) +
        " bytes cannot be allocated, refused\n");
    return {std::nullopt, ack_result(AckResult::NoMemory)};
  }
  if (!read_completed(read_full(connection, body->bytes(), deadline), "body", length)) return {};
  return {std::move(body), std::nullopt};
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

// Runs the operation of the header's type when it needs no body.
FirstStep first_step(const MsgHeader& header) REQUIRES(operation_lock()) {
  const DomainQuery query = query_of(header);
  switch (static_cast<MsgType>(header.msg_type)) {
    case MsgType::Enable:
      return with_body(kMaxConfigBody, tarvex_enable);
    case MsgType::Create:
      return with_body(kMaxConfigBody, tarvex_user_domain_create);
    case MsgType::Load: {
      const std::optional<uint64_t> memory = domain_memory_size(query);
      // Not registered: the operation answers that without the body.
      if (!memory) return answer(tarvex_user_domain_load(query, header.load_addr, {}));
      return with_body(*memory, [query, addr = header.load_addr](std::span<uint8_t> body)
                                    REQUIRES(operation_lock()) {
                                      return tarvex_user_domain_load(query, addr, body);
                                    });
    }
    case MsgType::Disable:
      return answer(tarvex_disable());
    case MsgType::Start:
      return answer(tarvex_user_domain_start(query));
    case MsgType::Destroy:
      return answer(tarvex_user_domain_destroy(query));
    case MsgType::Debug:
      if (header.body_len != 1) return answer(ack_result(AckResult::Invalid));
      return with_body(1, [](std::span<uint8_t> body) REQUIRES(operation_lock()) {
        return tarvex_debug(body[0]);
      });
    case MsgType::GetInfo:
    default:
      // A type past GetInfo is not refused: the protocol answers it exactly
      // as GetInfo for the domain its header names, and a body it announces
      // is never read (the connection is closed over it).
      return answer(tarvex_user_domain_get_info(query));
  }
}

// Runs `operation`; for a type that may change the registry, the state file
// holds its outcome before the client hears it, and an Enable or Create it
// cannot record first is answered `refusal` without running
// (registry_persist.h). Any other message retries a state write that failed
// before.
template <typename Operation, typename Answer>
Answer persisted(uint32_t msg_type, Operation operation, Answer refusal)
    REQUIRES(operation_lock()) {
  std::optional<RegistryChange> change;
  if (changes_registry(msg_type))
    change.emplace(msg_type);
  else
    retry_if_behind();
  if (change && change->refused()) return refusal;
  Answer outcome = operation();
  if (change) change->finish();
  return outcome;
}

// The message's answer, none when its body did not arrive. The operation
// lock is given back while the body arrives (receive_body throws nothing).
std::optional<int32_t> run_message(int connection, const MsgHeader& header)
    REQUIRES(operation_lock()) {
  const int32_t not_saved = ack_result(AckResult::StateNotSaved);
  // Enable and Create change the registry only once their body is in.
  const bool has_body = header.msg_type == static_cast<uint32_t>(MsgType::Enable) ||
                        header.msg_type == static_cast<uint32_t>(MsgType::Create);
  FirstStep step = has_body ? first_step(header)
                            : persisted(
                                  header.msg_type,
                                  [&]() REQUIRES(operation_lock()) { return first_step(header); },
                                  answer(not_saved));
  if (!step.operation) return step.answer;
  operation_lock().unlock();
  Body body = receive_body(connection, header.body_len, step.body_limit,
                           body_deadline(Clock::now(), header.body_len));
  operation_lock().lock();
  if (!body.bytes) return body.answer;
  const int32_t result = persisted(
      header.msg_type,
      [&]() REQUIRES(operation_lock()) { return step.operation(body.bytes->bytes()); },
      not_saved);
  body.bytes.reset();  // released before the answer
  return result;
}

}  // namespace

void handle_error(const std::string& message, int errnum) {
  out(message + " err: " + os_error_text(errnum) + " \n");
}

void handle_connection(int connection) {
  set_connection_timeouts(connection);
  MsgHeader header{};
  const Result<std::size_t> read =
      read_full(connection, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&header), sizeof header),
                Clock::now() + kConnectionTimeout);
  if (!read_completed(read, "header", sizeof header)) return;

  // Taken before the operation, while the client surely waits for its answer.
  std::optional<Requester> requester;
  if (audited(header.msg_type)) requester = requester_of(connection);
  OperationGuard lock(operation_lock());
  out("server: handle_connection msg_type: " + std::to_string(header.msg_type) + "\n");
  std::optional<int32_t> result;
  try {
    result = run_message(connection, header);
  } catch (const ExitRequest&) {
    lock.keep_held();  // the process is ending: no shutdown may start now
    throw;
  }
  if (requester) out(audit_line(*requester, header, result));
  if (!result) return;
  MsgAck ack{};
  ack.result = *result;
  if (::write(connection, &ack, sizeof ack) < 0) handle_error("server: send msg ack fail! ", errno);
}

Status serve(Socket& socket) {
  // The smallest timer slack the kernel allows keeps the pause near 1 ms.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  for (;;) {
    Result<UniqueFd> connection = socket.accept();
    if (!connection) return connection.error();
    handle_connection(connection->get());
    pause_one_millisecond();
  }
}

}  // namespace tarvex::server
