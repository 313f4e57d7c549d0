// The only file of tarvexctl that talks to the daemon. Messages go out as
// tarvex_cli sends them (same types, fields and bodies), but through the
// quiet exchange with a time-out, so a hung daemon cannot hang the
// operator's shell and nothing is printed unless asked.
#include "ctl/daemon_link.h"

#include <optional>

#include "daemon/src/lib/client.h"
#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/output.h"

namespace tarvex::ctl {
namespace {

constexpr int32_t kAddressByName = -1;

// A name that does not fit the field is refused before anything is sent,
// as tarvex_cli refuses it: cut, it would address another domain.
template <typename Record>
std::optional<CtlError> set_name(Record& record, const std::string& name, std::string_view step) {
  record.id = kAddressByName;
  if (auto refusal = fill_name_field(name, record.name)) return failed(std::string(step) + ": " + *refusal);
  return std::nullopt;
}

const char* type_name(MsgType type) {
  switch (type) {
    case MsgType::Enable: return "Enable";
    case MsgType::Disable: return "Disable";
    case MsgType::Create: return "Create";
    case MsgType::Load: return "Load";
    case MsgType::Start: return "Start";
    case MsgType::Destroy: return "Destroy";
    case MsgType::Debug: return "Debug";
    case MsgType::GetInfo: return "GetInfo";
  }
  return "?";
}

// The refusal of a socket another user serves, with what to do: a daemon
// that starts replaces whatever is at the path, and whoever listened there
// while it was down deserves a look.
std::string untrusted_server_fix(const ExchangeError& e) {
  std::string text = "restart the daemon, which takes the path back: systemctl restart tarvex";
  if (e.server && e.server->pid > 0)
    text += "; then find out why process " + std::to_string(e.server->pid) + " listened there";
  return text;
}

std::string untrusted_server_advice(const ExchangeError& e) {
  std::string fix = untrusted_server_fix(e);
  fix.front() = 'R';
  return e.description + ". " + fix;
}

// What broke in an exchange: its step in the client's words, then the
// system's text ("Failed to receive msg ack! Connection reset by peer").
std::string what_broke(const ExchangeError& e) {
  std::string step = e.step;
  while (!step.empty() && step.back() == ' ') step.pop_back();
  return step.empty() ? e.description : step + " " + e.description;
}

}  // namespace

template <MsgType T>
Result<int32_t, CtlError> DaemonLink::send(const typename MsgArgsOf<T>::type& args,
                                           std::string_view step) const {
  auto answer = exchange_msg<T>(args, timeout_ms_);
  if (!answer) {
    const ExchangeError& e = answer.error();
    switch (e.kind) {
      case ExchangeError::Kind::Unreachable:
        return CtlError{kUnreachable, "the daemon is not reachable at " + std::string(CONTROL_SOCKET_PATH) +
                                          ": " + e.description + "; is it running? systemctl status tarvex"};
      case ExchangeError::Kind::TimedOut:
        return CtlError{kUnreachable, std::string(step) + ": the daemon did not answer within " +
                                          std::to_string(timeout_ms_ / 1000) +
                                          " s (--timeout); the step's outcome is unknown: check with "
                                          "tarvexctl list"};
      case ExchangeError::Kind::Untrusted:
        return CtlError{kUnreachable, untrusted_server_advice(e)};
      case ExchangeError::Kind::Transport:
        break;
    }
    return failed(std::string(step) + ": the connection to the daemon broke (" + what_broke(e) +
                  "); the step's outcome is unknown: check with tarvexctl list");
  }
  if (verbose_) out(std::string(step) + ": " + type_name(T) + " answered " + std::to_string(*answer) + "\n");
  return *answer;
}

Result<int32_t, CtlError> DaemonLink::enable(std::span<const uint8_t> config) const {
  return send<MsgType::Enable>(BufferArgs{config.data(), static_cast<uint32_t>(config.size())}, "enable");
}

Result<int32_t, CtlError> DaemonLink::create(std::span<const uint8_t> config) const {
  return send<MsgType::Create>(BufferArgs{config.data(), static_cast<uint32_t>(config.size())}, "create");
}

Result<int32_t, CtlError> DaemonLink::load(const std::string& name, std::span<const uint8_t> bytes,
                                           uint64_t address, std::string_view step) const {
  LoadArgs args{};
  if (auto e = set_name(args, name, step)) return *e;
  args.data = bytes.data();
  args.length = bytes.size();
  args.load_addr = address;
  return send<MsgType::Load>(args, step);
}

Result<int32_t, CtlError> DaemonLink::load_file(const std::string& name, int fd, uint64_t length,
                                                uint64_t address, std::string_view step) const {
  LoadFileArgs args{};
  if (auto e = set_name(args, name, step)) return *e;
  args.fd = fd;
  args.length = length;
  args.load_addr = address;
  return send<MsgType::Load>(args, step);
}

Result<int32_t, CtlError> DaemonLink::start(const std::string& name) const {
  DomainArgs args{};
  if (auto e = set_name(args, name, "start")) return *e;
  return send<MsgType::Start>(args, "start");
}

Result<int32_t, CtlError> DaemonLink::destroy(const std::string& name) const {
  DomainArgs args{};
  if (auto e = set_name(args, name, "destroy")) return *e;
  return send<MsgType::Destroy>(args, "destroy");
}

Result<int32_t, CtlError> DaemonLink::disable() const {
  return send<MsgType::Disable>(std::monostate{}, "disable");
}

std::optional<DaemonSilence> probe_silence(int timeout_ms) {
  const std::optional<ExchangeError> silence = probe_daemon(timeout_ms);
  if (!silence) return std::nullopt;
  const ExchangeError& e = *silence;
  switch (e.kind) {
    case ExchangeError::Kind::TimedOut:
      return DaemonSilence{"no answer within " + std::to_string((timeout_ms + 999) / 1000) + " s",
                           "the daemon is stopped or hung: systemctl restart tarvex"};
    case ExchangeError::Kind::Unreachable:
      return DaemonSilence{"connect: " + e.description, "start it: systemctl start tarvex"};
    case ExchangeError::Kind::Untrusted:
      return DaemonSilence{what_broke(e), untrusted_server_fix(e)};
    case ExchangeError::Kind::Transport:
      break;
  }
  return DaemonSilence{what_broke(e), kDaemonLogHint};
}

std::optional<std::string> daemon_silence(int timeout_ms) {
  if (auto silence = probe_silence(timeout_ms)) return std::move(silence->why);
  return std::nullopt;
}

std::string answer_in_words(int32_t result) {
  if (result < 0 && !ack_result_meaning(result).empty())
    return std::string(ack_result_meaning(result)) + " (" + std::to_string(result) + ")";
  if (result > 0)
    return "the driver refused the request: " + errno_name_text(result) + " (" + std::to_string(result) + ")";
  return "the daemon answered " + std::to_string(result);
}

}  // namespace tarvex::ctl
