/*
 * Builds control-protocol headers byte by byte and sends any bytes a test gives over a unix
 * socket. RawConnection holds one socket from construction until close. send writes everything or
 * reports failure, and read_ack waits for a 16-byte acknowledgement whose first four bytes are the
 * result. exchange runs these steps in order on a fresh connection.
 */
#include "tests/support/raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "daemon/src/lib/le_bytes.h"
#include "tests/support/samples.h"

namespace tarvex::test {

std::vector<uint8_t> message_header(uint32_t msg_type, int32_t domain_id, const std::string& name,
                                    uint64_t load_addr, uint64_t body_len) {
  // Encoded by hand, not with the programs' own byte helpers: the CLI tests
  // compare what the tool sends against these bytes.
  std::vector<uint8_t> header(64, 0);
  auto put = [&](std::size_t offset, uint64_t value, std::size_t size) {
    // Writes little-endian, so put(0, 0x12345678, 4) stores 78 56 34 12.
    for (std::size_t i = 0; i < size; ++i) header[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(0, msg_type, 4);
  // A negative id goes out as two's complement, so -1 becomes FF FF FF FF.
  put(8, static_cast<uint32_t>(domain_id), 4);
  const auto field = name_field(name);
  // The name occupies bytes 16 to 47.
  std::copy(field.begin(), field.end(), header.begin() + 16);
  put(48, load_addr, 8);
  put(56, body_len, 8);
  return header;
}

RawConnection::RawConnection(const std::string& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd_ < 0 || socket_path.size() >= sizeof address.sun_path)
    throw std::runtime_error("cannot create a socket for " + socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saves errno before close(), which could overwrite it.
    const int error = errno;
    close();
    throw std::runtime_error("cannot connect to " + socket_path + ": " + std::strerror(error));
  }
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // Retries an interrupted send. A return of 0 or an error means the peer is gone.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<int32_t> RawConnection::read_ack(int timeout_ms) {
  uint8_t ack[16];
  std::size_t done = 0;
  while (done < sizeof ack) {
    pollfd pfd{fd_, POLLIN, 0};
    // Each wait allows timeout_ms for further bytes, so an ack that trickles in can take longer
    // than timeout_ms in total.
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(fd_, ack + done, sizeof ack - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  // Only the first 4 of the 16 bytes are used, read as signed, so FF FF FF FF gives -1.
  return static_cast<int32_t>(load_le<uint32_t>(ack, 0));
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<int32_t> exchange(const std::string& socket_path, std::span<const uint8_t> header,
                                std::span<const uint8_t> body) {
  RawConnection connection(socket_path);
  // An empty body sends nothing, because send's loop does not run and returns true.
  if (!connection.send(header) || !connection.send(body)) return std::nullopt;
  return connection.read_ack();
}

}  // namespace tarvex::test
