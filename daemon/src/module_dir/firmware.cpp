#include "daemon/src/module_dir/firmware.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "daemon/src/lib/error_chain.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {

namespace {

[[noreturn]] void read_failed(int errnum) {
  fail(std::string("read file ") + TARVEX_FIRMWARE_PATH + " fail " + os_error_text(errnum) + "\n");
}

// The length is found by seeking and only printed; the read below does not
// trust it, since the file may change in between.
void print_length(int fd) {
  std::string text;
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  off_t end = here < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
  if (end < 0 || ::lseek(fd, here, SEEK_SET) < 0) {
    text = "Err(" + os_error_text(errno) + ")";
  } else {
    text = "Ok(" + std::to_string(end) + ")";
  }
  print_out(std::string(TARVEX_FIRMWARE_PATH) + " file len: " + text + "\n");
}

}  // namespace

std::vector<uint8_t> read_firmware() {
  UniqueFd fd(::open(TARVEX_FIRMWARE_PATH, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) read_failed(errno);
  print_length(fd.get());

  std::vector<uint8_t> image;
  uint8_t chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed(errno);
    if (n == 0) break;
    image.insert(image.end(), chunk, chunk + n);
  }
  return image;
}

}  // namespace tarvex
