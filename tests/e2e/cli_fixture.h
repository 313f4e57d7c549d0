// Shared fixture of the tarvex_cli end-to-end tests: a devsim sandbox, the
// real tool run inside it, and the expected texts the tool prints around
// every control message.
#ifndef TARVEX_TESTS_E2E_CLI_FIXTURE_H_
#define TARVEX_TESTS_E2E_CLI_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_daemon.h"

namespace tarvex::test {

inline constexpr char kUsage[] =
    "Usage: [COMMAND | --help | --version] \nAvailable commands:\n"
    "start [--pconf xx --gconf xx --bin xx --vaddr xx] \n"
    "start [--type linux --pconf xx --gconf xx --kernel xx --dtb xx\n"
    "       --initrd xx --cmd \"xx\"]\n"
    "stop [--id/--name]\n"
    "disable\n"
    "stats [--id/--name]\n"
    "runningstate [--id/--name]\n"
    "display\n"
    "debug [-e/--enable 1/0]\n";

enum MsgTypeValue : uint32_t { kEnable, kDisable, kCreate, kLoad, kStart, kDestroy, kDebug, kGetInfo };

// The 64 header bytes the tool must send; every byte not named is zero.
inline std::array<uint8_t, 64> header_bytes(uint32_t type, int32_t id = 0,
                                            const std::string& name = "", uint64_t load_addr = 0,
                                            uint64_t body_len = 0) {
  const std::vector<uint8_t> bytes = message_header(type, id, name, load_addr, body_len);
  std::array<uint8_t, 64> h{};
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

// The dispatcher's "parse_args " line for the command line `words`
// (program path first), written from the line's format: the word pairs as
// "key": "value" in sorted key order, a later duplicate replacing an
// earlier one. Words that need escaping are left to the tests about it.
inline std::string parse_args_line(const std::vector<std::string>& words) {
  std::map<std::string, std::string> entries;
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) entries[words[i]] = words[i + 1];
  std::string line = "parse_args {";
  for (const auto& [key, value] : entries)
    line += (line.back() == '{' ? "\"" : ", \"") + key + "\": \"" + value + "\"";
  return line + "}\n";
}

// What the tool printed after its "parse_args " line (the line must lead).
inline std::string after_parse_args(const RunResult& r) {
  EXPECT_EQ(r.out.rfind("parse_args {", 0), 0u) << r.out;
  const std::size_t eol = r.out.find('\n');
  return eol == std::string::npos ? "" : r.out.substr(eol + 1);
}

inline std::string ack_line(int32_t result) {
  return "client: receive msg ack, err: " + std::to_string(result) + " \n";
}

// Runs tarvex_cli with `args` after the program path, inside `sandbox`.
inline RunResult run_cli(const Sandbox& sandbox, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra_env = {}) {
  std::vector<std::string> argv{build_path("cli/tarvex_cli")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = sandbox.env();
  for (const auto& [k, v] : extra_env) options.env[k] = v;
  options.timeout_seconds = 30;
  return run(argv, options);
}

class CliTest : public ::testing::Test {
 protected:
  std::string cli_path() const { return build_path("cli/tarvex_cli"); }

  // Runs tarvex_cli with `args` after the program path, inside the sandbox.
  RunResult cli(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_env = {}) {
    return run_cli(sandbox_, args, extra_env);
  }

  // Starts the scripted daemon on the sandbox's control socket.
  // Any earlier one goes first: it removes the socket file when it stops.
  ScriptedDaemon& serve(std::vector<Reply> script = {}) {
    daemon_.reset();
    daemon_ = std::make_unique<ScriptedDaemon>(sandbox_.path("tmp/tarvex_socket"), std::move(script));
    return *daemon_;
  }

  std::vector<ReceivedMsg> received() const { return daemon_ ? daemon_->received() : std::vector<ReceivedMsg>{}; }

  // A file in the sandbox holding `bytes`; returns its path.
  std::string file(const std::string& name, const Bytes& bytes) {
    std::string path = sandbox_.path(name);
    write_bytes(path, bytes);
    return path;
  }

  static std::string len_line(const std::string& path, std::size_t len) {
    return path + " file len: Ok(" + std::to_string(len) + ")\n";
  }

  Sandbox sandbox_;
  std::unique_ptr<ScriptedDaemon> daemon_;
};

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_E2E_CLI_FIXTURE_H_
