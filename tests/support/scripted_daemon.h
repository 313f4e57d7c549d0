// A stand-in for tarvex_server_v2 in end-to-end tests of tarvex_cli: a
// thread of the test process listening on a unix socket at a real path
// (a sandbox's $ROOT/tmp/tarvex_socket, which the tool under devsim reaches
// as "/tmp/tarvex_socket"). It records every message byte for byte and
// answers each one as scripted, or misbehaves on purpose.
#ifndef TARVEX_TESTS_SUPPORT_SCRIPTED_DAEMON_H_
#define TARVEX_TESTS_SUPPORT_SCRIPTED_DAEMON_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

// What the daemon does with one message, after reading header and body
// (only the header for CloseAfterHeader).
struct Reply {
  enum class Kind { Answer, CloseWithoutAnswer, AnswerShort, CloseAfterHeader };
  Kind kind = Kind::Answer;
  int32_t result = 0;
  std::size_t short_len = 0;  // AnswerShort: bytes of the 16-byte ack sent
  // Run on the daemon's thread once the body is read, before the answer:
  // something that happens while the client waits for its acknowledgement.
  std::function<void()> before_answer = {};

  static Reply answer(int32_t result) { return {Kind::Answer, result, 0}; }
  static Reply answer_after(std::function<void()> action, int32_t result = 0) {
    return {Kind::Answer, result, 0, std::move(action)};
  }
  static Reply close_without_answer() { return {Kind::CloseWithoutAnswer, 0, 0}; }
  // Reads the header only and closes: the client's body write fails.
  static Reply close_after_header() { return {Kind::CloseAfterHeader, 0, 0}; }
  static Reply answer_short(std::size_t len, int32_t result = 0) {
    return {Kind::AnswerShort, result, len};
  }
};

// One message as it arrived.
struct ReceivedMsg {
  std::array<uint8_t, 64> header{};
  std::vector<uint8_t> body;

  // The header's body_len field (little-endian at 56): how much to read.
  uint64_t body_len() const;
};

class ScriptedDaemon {
 public:
  // Binds and listens at `socket_path` (replacing a stale file) and starts
  // serving. Messages beyond the script are answered with 0.
  ScriptedDaemon(std::string socket_path, std::vector<Reply> script = {});
  ~ScriptedDaemon();  // stops the thread and removes the socket file
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  std::vector<ReceivedMsg> received() const;

 private:
  void serve();
  void handle(int conn);

  std::string path_;
  std::vector<Reply> script_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<ReceivedMsg> received_;
  std::thread thread_;
};

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_SCRIPTED_DAEMON_H_
