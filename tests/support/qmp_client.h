// A QMP (QEMU Machine Protocol) session over QEMU's unix socket
// (-qmp unix:PATH,server=on,wait=off): lets a boot test look at guest
// memory and stop QEMU once it has seen what it waits for, instead of
// giving the guest a fixed time.
#ifndef TARVEX_TESTS_SUPPORT_QMP_CLIENT_H_
#define TARVEX_TESTS_SUPPORT_QMP_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex::test {

class QmpClient {
 public:
  QmpClient() = default;
  ~QmpClient();
  QmpClient(const QmpClient&) = delete;
  QmpClient& operator=(const QmpClient&) = delete;

  // Connects to the socket at `socket_path` and leaves the greeting's
  // capabilities negotiation behind; false (and not connected) when QEMU
  // is not listening there or does not answer as QMP does.
  bool connect(const std::string& socket_path);

  // `len` bytes of guest physical memory from `addr`, saved by QEMU into
  // `scratch_file` (which it overwrites) and read back; nullopt when QEMU
  // refused or is gone.
  std::optional<std::string> read_memory(std::uint64_t addr, std::size_t len,
                                         const std::string& scratch_file);

  // Asks QEMU to end; it exits with status 0.
  void quit();

 private:
  // Sends one command and returns the line that answers it ("return" or
  // "error"), skipping events; nullopt when the connection closed.
  std::optional<std::string> execute(const std::string& command);
  std::optional<std::string> read_line();

  int fd_ = -1;
  std::string pending_;
};

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_QMP_CLIENT_H_
