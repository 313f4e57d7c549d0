// Every control message tarvexctl sends goes through here: one quiet
// exchange (exchange_msg) with a time-out, and the daemon's answer judged
// in words. The exchange prints nothing; with `verbose` each step says
// what it sends and what came back.
#ifndef TARVEX_CTL_DAEMON_LINK_H_
#define TARVEX_CTL_DAEMON_LINK_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ctl/ctl_error.h"
#include "daemon/src/lib/client.h"
#include "daemon/src/lib/protocol.h"

namespace tarvex::ctl {

class DaemonLink {
 public:
  DaemonLink(int timeout_ms, bool verbose) : timeout_ms_(timeout_ms), verbose_(verbose) {}

  // The daemon's answer to one message, or why none came: status 3 when
  // the socket cannot be reached, is served by another user than root
  // (nothing sent) or the daemon does not answer in time, 1 when the
  // connection broke. `step` names the step in messages.
  Result<int32_t, CtlError> enable(std::span<const uint8_t> config) const;
  Result<int32_t, CtlError> create(std::span<const uint8_t> config) const;
  Result<int32_t, CtlError> load(const std::string& name, std::span<const uint8_t> bytes,
                                 uint64_t address, std::string_view step) const;
  // Streams `length` bytes of the open file `fd` from its offset.
  Result<int32_t, CtlError> load_file(const std::string& name, int fd, uint64_t length,
                                      uint64_t address, std::string_view step) const;
  Result<int32_t, CtlError> start(const std::string& name) const;
  Result<int32_t, CtlError> destroy(const std::string& name) const;
  Result<int32_t, CtlError> disable() const;
  bool verbose() const { return verbose_; }

 private:
  template <MsgType T>
  Result<int32_t, CtlError> send(const typename MsgArgsOf<T>::type& args, std::string_view step) const;

  int timeout_ms_;
  bool verbose_;
};

// How long list and info wait for the daemon: short, since they read the
// board from sysfs and only say whether anything can manage it.
inline constexpr int kProbeTimeoutMs = 2000;

// Why the daemon does not serve within `timeout_ms` (e.g. "connect:
// Connection refused (os error 111)", "no answer within 2 s" for a stopped
// or frozen one), or nothing when it does. Asked with probe_daemon: no
// message, so no line in the daemon's log and no driver request.
std::optional<std::string> daemon_silence(int timeout_ms);

// The same probe, with what to do about a silence: `why` as daemon_silence
// says it, `fix` in a few words ("start it: systemctl start tarvex").
struct DaemonSilence {
  std::string why;
  std::string fix;
};
std::optional<DaemonSilence> probe_silence(int timeout_ms);

// A daemon answer other than 0 in words, e.g. "the daemon refused the
// configuration (-22)" or "the driver refused the request: EBUSY, Device
// or resource busy (16)".
std::string answer_in_words(int32_t result);

// Where the daemon explains its refusals.
inline constexpr char kDaemonLogHint[] = "its log says why: journalctl -u tarvex";

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_DAEMON_LINK_H_
