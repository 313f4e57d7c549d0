// A control-protocol client that writes exactly the bytes a test gives it,
// for daemon tests that must send what tarvex_cli never would: truncated
// or oversized messages, stalls, clients that leave early.
#ifndef TARVEX_TESTS_SUPPORT_RAW_CLIENT_H_
#define TARVEX_TESTS_SUPPORT_RAW_CLIENT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvex::test {

// A 64-byte message header; `name` is cut or zero-padded to 32 bytes.
std::vector<uint8_t> message_header(uint32_t msg_type, int32_t domain_id = 0,
                                    const std::string& name = "", uint64_t load_addr = 0,
                                    uint64_t body_len = 0);

class RawConnection {
 public:
  // Connects to the unix socket at `socket_path`; throws std::runtime_error
  // when that fails.
  explicit RawConnection(const std::string& socket_path);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Writes all bytes; false when the daemon has closed the connection.
  bool send(std::span<const uint8_t> bytes);

  // The acknowledgement's result; nullopt when the connection closed before
  // 16 bytes arrived or nothing came within the time-out.
  std::optional<int32_t> read_ack(int timeout_ms = 15000);

  void close();

 private:
  int fd_ = -1;
};

// Sends header and body on a new connection and returns the acknowledgement.
std::optional<int32_t> exchange(const std::string& socket_path, std::span<const uint8_t> header,
                                std::span<const uint8_t> body = {});

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_RAW_CLIENT_H_
