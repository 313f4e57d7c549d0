#include "cli/src/domain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "cli/src/child_process.h"
#include "cli/src/domain_name.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/client.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/lib/status.h"

namespace tarvex {
namespace {

constexpr int32_t kAddressByName = -1;

// Enable and Create carry a 32-bit length; a larger file would go out
// with a wrapped length and a cut body.
BufferArgs buffer_args(const FileBuf& buf, const std::string& path) {
  if (buf.len() > std::numeric_limits<uint32_t>::max())
    fail("read file " + path + " fail: larger than 4294967295 bytes\n");
  return BufferArgs{buf.data.data(), static_cast<uint32_t>(buf.len())};
}

// The bytes from the offset of `fd` to its end when it is a regular file,
// whose size is known up front; nullopt for anything else (a pipe, a
// device), which is read whole instead.
std::optional<uint64_t> regular_file_rest(int fd) {
  struct stat st;
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || here < 0 || here > st.st_size)
    return std::nullopt;
  return static_cast<uint64_t>(st.st_size - here);
}

// "pcie_demo bind" after a successful Enable, through the shell.
void run_pcie_demo_bind() {
  const Result<pid_t> pid = spawn_child({"/bin/sh", "-c", "pcie_demo bind"});
  if (!pid) fatal("Failed to start child process: " + pid.error().message());
  const Result<ChildStatus> status = wait_child(*pid);
  if (!status) fatal("Failed to wait on child: " + status.error().message());
  out("Child exited with status: " + status->describe() + "\n");
}

}  // namespace

Domain Domain::new_() {
  UniqueFd fd(::open(TARVEX_DEVICE_PATH, O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    fail(std::string("open ") + TARVEX_DEVICE_PATH + " fail, " + os_error_text(errno) + "\n");
  return Domain(std::move(fd));
}

void Domain::enable(const std::string& path) {
  FileBuf buf = read_file_or_fail(path);
  BufferArgs args = buffer_args(buf, path);
  out("new driver enable ioctl\n\n");
  int32_t result = send_msg_to_server<MsgType::Enable>(args);
  if (result == 0) {
    run_pcie_demo_bind();
  } else if (result == ack_result(AckResult::MappingRefused)) {
    out("tarvex_enable_ioctl busy\n");
  } else {
    fail("tarvex_enable_ioctl fail: " + std::to_string(result) + "\n");
  }
}

void Domain::hold() {
  const Result<pid_t> pid = spawn_child({"pcie_demo", "hold", "on"});
  if (!pid) fatal("failed to execute hold: " + pid.error().message());
  const Result<ChildStatus> waited = wait_child(*pid);
  const ChildStatus status = waited.ok() ? *waited : ChildStatus{};
  int outcome = 0;
  if (!waited) {
    out("failed to wait on hold\n");
    outcome = -1;
  } else if (status.success()) {
    out("successfully\n");
  }
  if (!status.success()) out("tarvex_hold_on fail: " + std::to_string(outcome) + "\n");
  out("tarvex hold over.\n");
}

void Domain::create(const std::string& path) {
  FileBuf buf = read_file_or_fail(path);
  BufferArgs args = buffer_args(buf, path);
  out("new driver create ioctl\n\n");
  int32_t result = send_msg_to_server<MsgType::Create>(args);
  if (result != 0) fail("tarvex_domain_create_ioctl fail " + std::to_string(result) + "\n");
}

void Domain::load(const std::string& name, const std::string& path,
                  std::span<const uint8_t> bytes, uint64_t addr) {
  DomainNameField field = domain_name_field(name);
  UniqueFd file;
  FileBuf buf;
  std::optional<uint64_t> stream_length;
  if (!path.empty()) {
    file = open_file_or_fail(path);
    stream_length = regular_file_rest(file.get());
    if (!stream_length) {
      buf = read_rest_or_fail(path, file.get());
      bytes = buf.data;
    }
  }
  out("new driver load ioctl\n\n");
  int32_t result = 0;
  if (stream_length) {
    LoadFileArgs args{kAddressByName, {}, file.get(), *stream_length, addr};
    std::copy(field.begin(), field.end(), args.name);
    result = send_msg_to_server<MsgType::Load>(args);
  } else {
    LoadArgs args{kAddressByName, {}, bytes.data(), bytes.size(), addr};
    std::copy(field.begin(), field.end(), args.name);
    result = send_msg_to_server<MsgType::Load>(args);
  }
  if (result != 0) fail("tarvex_domain_load_ioctl fail " + std::to_string(result) + "\n");
}

void Domain::start(const std::string& name) {
  DomainNameField field = domain_name_field(name);
  DomainArgs args{};
  args.id = kAddressByName;
  std::copy(field.begin(), field.end(), args.name);
  out("new driver start ioctl\n\n");
  int32_t result = send_msg_to_server<MsgType::Start>(args);
  if (result != 0) fail("tarvex_domain_start_ioctl fail " + std::to_string(result) + "\n");
}

}  // namespace tarvex
