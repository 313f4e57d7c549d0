// The serving loop reads every connection at once and runs one message at
// a time.
//
// One thread polls the listener and every connection being read (at most
// kMaxConnectionsRead). A connection's bytes go into its own header record
// and body buffer as they arrive, so a client that is slow or silent
// delays nobody but itself; it is dropped with a log line once it misses
// its deadlines (connection_io.h). A message runs as soon as its last byte
// is in, under operation_lock(), and each answer is followed by a 1 ms
// pause: a client waits only for the operations that completed before its
// own. operation_lock() is held only while the daemon's state is looked at
// or changed, never while a peer is still sending, so a shutdown never
// waits for a client.
//
// Right before a message runs, a client that has hung up is looked for:
// its message is not run (one log line), so a request whose client gave up
// is never carried out behind its back.
//
// A body is bounded before it is read (configuration bodies by
// kMaxConfigBody, Load bodies by the total memory of the addressed domain)
// and read into one buffer of the announced size; an over-limit body, or
// one that cannot be allocated, is answered with its refusal before the
// connection is closed unread. An operation that runs out of memory is
// answered -12; the operations undo what they had done (tarvex_ops.h).
#include "daemon/src/bin/tarvex_server_v2/serve.h"

#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "daemon/src/bin/tarvex_server_v2/audit.h"
#include "daemon/src/bin/tarvex_server_v2/connection_io.h"
#include "daemon/src/lib/byte_buffer.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/lib/unique_fd.h"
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

// A buffer for a body of `length` bytes, or the refusal (logged) when the
// body is over `limit` or cannot be allocated.
struct NewBody {
  std::optional<ByteBuffer> bytes;
  int32_t refusal = 0;
};
NewBody new_body(uint64_t length, uint64_t limit) {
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
  return {std::move(body), 0};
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
// before. An operation that runs out of memory has undone its work; the
// file is brought up to date before std::bad_alloc goes on.
template <typename Operation, typename Answer>
Answer persisted(uint32_t msg_type, Operation operation, Answer refusal)
    REQUIRES(operation_lock()) {
  std::optional<RegistryChange> change;
  if (changes_registry(msg_type))
    change.emplace(msg_type);
  else
    retry_if_behind();
  if (change && change->refused()) return refusal;
  Answer outcome{};
  try {
    outcome = operation();
  } catch (const std::bad_alloc&) {
    if (change) change->finish();
    throw;
  }
  if (change) change->finish();
  return outcome;
}


// Whether the type's operation waits for a body; those are looked at for a
// client gone once the body is in, the others right before they run.
bool awaits_body(uint32_t msg_type) {
  switch (static_cast<MsgType>(msg_type)) {
    case MsgType::Enable:
    case MsgType::Create:
    case MsgType::Load:
    case MsgType::Debug:
      return true;
    default:
      return false;
  }
}

int32_t out_of_memory(uint32_t msg_type) {
  out("server: handle_connection msg_type " + std::to_string(msg_type) +
      " ran out of memory, refused\n");
  return ack_result(AckResult::NoMemory);
}

// One connection from its accept to its answer or its drop: the header is
// read, the message's first step taken, the body (if any) read, the
// operation run and the acknowledgement written.
class Connection {
 public:
  explicit Connection(UniqueFd fd)
      : fd_(std::move(fd)),
        deadline_(Clock::now() + kConnectionTimeout),
        silent_until_(deadline_) {
    set_connection_timeouts(fd_.get());
  }

  int fd() const { return fd_.get(); }
  bool finished() const { return phase_ == Phase::Done; }
  // Whether a message ran (or was refused) and its answer went out.
  bool answered() const { return answered_; }
  // When the connection is dropped unless more bytes complete its message.
  Clock::time_point deadline() const { return std::min(deadline_, silent_until_); }

  // Takes what is waiting; runs the message once it is complete.
  void on_readable() {
    while (phase_ != Phase::Done) {
      const std::span<uint8_t> part = current_part();
      const ReadStep step = read_waiting(fd(), part.subspan(got_));
      got_ += step.got;
      if (step.got > 0) silent_until_ = Clock::now() + kConnectionTimeout;
      if (got_ == part.size()) {
        part_complete();
        continue;
      }
      if (step.error != 0) {
        handle_error(std::string("server: handle_connection read ") + part_name() + " fail!",
                     step.error);
        drop();
      } else if (step.closed && phase_ == Phase::Header && got_ == 0) {
        // Nothing sent: a client asking only whether the daemon serves
        // (probe_daemon). Not a message, so nothing to log.
        phase_ = Phase::Done;
      } else if (step.closed) {
        out(std::string("server: handle_connection ") + part_name() + " cut short: " +
            std::to_string(got_) + " of " + std::to_string(part.size()) +
            " bytes, message dropped\n");
        drop();
      }
      return;
    }
  }

  // The deadline passed with the message incomplete.
  void on_deadline() {
    handle_error(std::string("server: handle_connection read ") + part_name() + " fail!", EAGAIN);
    drop();
  }

 private:
  enum class Phase { Header, Body, Done };

  std::span<uint8_t> current_part() {
    if (phase_ == Phase::Header)
      return {reinterpret_cast<uint8_t*>(&header_), sizeof header_};
    return body_->bytes();
  }
  const char* part_name() const { return phase_ == Phase::Header ? "header" : "body"; }

  void part_complete() {
    got_ = 0;
    if (phase_ == Phase::Header)
      begin();
    else
      run_with_body();
  }

  // The header is in: runs a message without a body, or sets up its body.
  void begin() {
    // Taken before the operation, while the client surely waits for its answer.
    if (audited(header_.msg_type)) requester_ = requester_of(fd());
    OperationGuard lock(operation_lock());
    try {
      out("server: handle_connection msg_type: " + std::to_string(header_.msg_type) + "\n");
      if (!awaits_body(header_.msg_type) && client_gone()) return;
      // Enable and Create change the registry only once their body is in.
      const bool config_body = header_.msg_type == static_cast<uint32_t>(MsgType::Enable) ||
                               header_.msg_type == static_cast<uint32_t>(MsgType::Create);
      try {
        step_ = config_body ? first_step(header_)
                            : persisted(
                                  header_.msg_type,
                                  [&]() REQUIRES(operation_lock()) { return first_step(header_); },
                                  answer(ack_result(AckResult::StateNotSaved)));
      } catch (const std::bad_alloc&) {
        return reply(out_of_memory(header_.msg_type));
      }
      if (!step_.operation) return reply(step_.answer);
      NewBody body = new_body(header_.body_len, step_.body_limit);
      if (!body.bytes) return reply(body.refusal);
      body_ = std::move(body.bytes);
      phase_ = Phase::Body;
      const Clock::time_point now = Clock::now();
      deadline_ = body_deadline(now, header_.body_len);
      silent_until_ = now + kConnectionTimeout;
    } catch (const ExitRequest&) {
      lock.keep_held();  // the process is ending: no shutdown may start now
      throw;
    }
  }

  // The body is in: runs the operation that waited for it.
  void run_with_body() {
    OperationGuard lock(operation_lock());
    try {
      if (client_gone()) return;
      int32_t result = 0;
      try {
        result = persisted(
            header_.msg_type,
            [&]() REQUIRES(operation_lock()) { return step_.operation(body_->bytes()); },
            ack_result(AckResult::StateNotSaved));
      } catch (const std::bad_alloc&) {
        result = out_of_memory(header_.msg_type);
      }
      body_.reset();  // released before the answer
      reply(result);
    } catch (const ExitRequest&) {
      lock.keep_held();
      throw;
    }
  }

  // True (the message ends unrun, logged) when the client has hung up.
  bool client_gone() {
    if (!peer_gone(fd())) return false;
    out("server: handle_connection client gone before msg_type " +
        std::to_string(header_.msg_type) + " ran, not run\n");
    phase_ = Phase::Done;
    return true;
  }

  // Ends a message whose bytes did not all arrive; a change it announced
  // is audited as incomplete.
  void drop() {
    if (phase_ == Phase::Body && requester_) out(audit_line(*requester_, header_, std::nullopt));
    phase_ = Phase::Done;
  }

  void reply(std::optional<int32_t> result) {
    phase_ = Phase::Done;
    if (requester_) out(audit_line(*requester_, header_, result));
    if (!result) return;
    MsgAck ack{};
    ack.result = *result;
    if (::write(fd(), &ack, sizeof ack) < 0) handle_error("server: send msg ack fail! ", errno);
    answered_ = true;
  }

  UniqueFd fd_;
  Phase phase_ = Phase::Header;
  MsgHeader header_{};
  std::size_t got_ = 0;  // bytes of the current part
  Clock::time_point deadline_;      // of the current part
  Clock::time_point silent_until_;  // kConnectionTimeout after the last byte
  FirstStep step_;
  std::optional<ByteBuffer> body_;
  bool answered_ = false;
  std::optional<Requester> requester_;  // set for the types that are audited
};

// Milliseconds poll may wait before the earliest of `deadlines` (rounded
// up, so that it never wakes early); -1 (no limit) when there is none.
int wait_ms(std::span<const Clock::time_point> deadlines) {
  if (deadlines.empty()) return -1;
  const Clock::time_point first = *std::min_element(deadlines.begin(), deadlines.end());
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

using Connections = std::vector<std::unique_ptr<Connection>>;

// Takes one waiting connection, or closes it unread when kMaxConnectionsRead
// are being read. A connection that was gone before it was taken is skipped.
Status accept_one(Socket& socket, Connections& connections) {
  Result<UniqueFd> accepted = socket.accept();
  if (!accepted) {
    const int e = accepted.error().code();
    if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) return Status::OK();
    return accepted.error();
  }
  if (connections.size() >= kMaxConnectionsRead) {
    out("server: " + std::to_string(kMaxConnectionsRead) +
        " connections are being read, a new one is closed unread\n");
    return Status::OK();
  }
  try {
    connections.push_back(std::make_unique<Connection>(std::move(accepted).value()));
  } catch (const std::bad_alloc&) {
    out("server: out of memory for a new connection, closed unread\n");
  }
  return Status::OK();
}

// Serves a connection that poll found readable or whose deadline passed.
void serve_one(Connection& connection, short revents) {
  try {
    if (revents != 0)
      connection.on_readable();
    else if (Clock::now() >= connection.deadline())
      connection.on_deadline();
  } catch (const std::bad_alloc&) {
    out("server: handle_connection out of memory, connection dropped\n");
    return;
  }
  if (connection.answered()) pause_one_millisecond();
}

}  // namespace

void handle_error(const std::string& message, int errnum) {
  out(message + " err: " + os_error_text(errnum) + " \n");
}

void handle_connection(int connection) {
  Connection one{UniqueFd(::dup(connection))};
  while (!one.finished()) {
    const Clock::time_point deadline = one.deadline();
    pollfd ready{one.fd(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, wait_ms({&deadline, 1}));
    serve_one(one, polled > 0 ? ready.revents : 0);
  }
}

Status serve(Socket& socket) {
  // The smallest timer slack the kernel allows keeps the pause near 1 ms.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Connections connections;
  // Room for every connection read at once: the loop itself never
  // allocates, so it cannot run out of memory.
  std::vector<pollfd> polled;
  std::vector<Clock::time_point> deadlines;
  connections.reserve(kMaxConnectionsRead);
  polled.reserve(kMaxConnectionsRead + 1);
  deadlines.reserve(kMaxConnectionsRead);
  for (;;) {
    polled.assign(1, pollfd{socket.listener_fd(), POLLIN, 0});
    deadlines.clear();
    for (const auto& c : connections) {
      polled.push_back({c->fd(), POLLIN, 0});
      deadlines.push_back(c->deadline());
    }
    if (::poll(polled.data(), polled.size(), wait_ms(deadlines)) < 0 && errno != EINTR)
      return Status::FromErrno(errno).context("Could not wait for the connections");
    for (std::size_t i = 0; i < connections.size(); ++i)
      serve_one(*connections[i], polled[i + 1].revents);
    std::erase_if(connections, [](const auto& c) { return c->finished(); });
    if ((polled[0].revents & POLLIN) != 0) {
      if (Status error = accept_one(socket, connections); !error.ok()) return error;
    }
  }
}

}  // namespace tarvex::server
