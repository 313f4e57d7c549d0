/*
 * Reads the hypervisor firmware image and checks its leading signature. read_firmware opens the
 * file, prints its length line, then reads it to the end; an open or read failure goes to
 * read_failed, which never returns, so a caller either receives the whole image or the call does
 * not return.
 */
#include "daemon/src/module_dir/firmware.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {

namespace {

[[noreturn]] void read_failed(int errnum) {
  fail(std::string("read file ") + TARVEX_FIRMWARE_PATH + " fail " + os_error_text(errnum) + "\n");
}

}  // namespace

bool has_firmware_signature(std::span<const uint8_t> image) {
  // The size test runs first, so memcmp never reads past a short image.
  return image.size() >= kFirmwareSignatureLen &&
         std::memcmp(image.data(), kFirmwareSignature, kFirmwareSignatureLen) == 0;
}

std::vector<uint8_t> read_firmware() {
  UniqueFd fd(::open(TARVEX_FIRMWARE_PATH, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) read_failed(errno);
  out(file_len_line(TARVEX_FIRMWARE_PATH, fd.get()));
  std::vector<uint8_t> image;
  if (Status error = read_to_end(fd.get(), &image); !error.ok()) read_failed(error.code());
  return image;
}

}  // namespace tarvex
