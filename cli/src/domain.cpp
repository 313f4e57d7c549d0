/*
 * Carries out the domain steps the commands send to the daemon: enable the hypervisor from a
 * platform file, create from a configuration snapshot, load images and start. Domain::new_ opens
 * the device node first, and each step sends one message and calls fail on a nonzero answer. Loads
 * and start fill the name field from the given name and send kAddressByName as the id. A load from
 * a held regular file sends its descriptor and size instead of bytes, and checks the file for a
 * change both before and after the message.
 */
#include "cli/src/domain.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include "cli/src/child_process.h"
#include "cli/src/domain_name.h"
#include "cli/src/utils.h"
#include "daemon/src/lib/client.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/lib/status.h"

namespace tarvex {
namespace {

// Sent as the id in Load and Start, beside a name field filled from the caller's name.
constexpr int32_t kAddressByName = -1;

// Enable and Create carry a 32-bit length; a larger file would go out
// with a wrapped length and a cut body.
BufferArgs buffer_args(const FileBuf& buf, const std::string& path) {
  // Example: a file of 4294967296 bytes is refused here instead of going out with a wrapped length
  // of 0.
  if (buf.len() > std::numeric_limits<uint32_t>::max())
    fail("read file " + path + " fail: larger than 4294967295 bytes\n");
  return BufferArgs{buf.data.data(), static_cast<uint32_t>(buf.len())};
}

// A load refused because its file changed: the domain is created, loaded
// up to the piece before, and not started.
[[noreturn]] void changed_file(const HeldFile& file, const std::string& name, const std::string& when,
                               const std::string& change, const std::string& what_was_loaded) {
  // The name may be a NUL-padded field, and only the part before the first NUL is shown. With no
  // NUL, find gives npos and the whole name is kept.
  const std::string shown = name.substr(0, name.find('\0'));
  fail("read file " + file.path() + " fail: changed " + when + " (" + change + "); " + what_was_loaded +
       ", and domain " + shown + " stays created, not started (tarvex_cli stop --name " + shown +
       " clears it)\n");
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
  // O_CLOEXEC keeps this descriptor out of the programs spawned later, such as pcie_demo.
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
  // Only a successful Enable runs the bind. MappingRefused is reported as busy and the command
  // goes on, while any other answer ends it.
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
  // A failed wait leaves a default status, which never counts as success, so the fail line below
  // prints -1. A child that ran but failed prints it with 0.
  const ChildStatus status = waited.ok() ? *waited : ChildStatus{};
  int outcome = 0;
  if (!waited) {
    out("failed to wait on hold\n");
    outcome = -1;
  } else if (status.success()) {
    out("successfully\n");
  }
  if (!status.success()) out("tarvex_hold_on fail: " + std::to_string(outcome) + "\n");
  // hold never ends the command: every path that returns from spawning reaches this line.
  out("tarvex hold over.\n");
}

void Domain::create(const FileSnapshot& file) {
  BufferArgs args = buffer_args(file.show_or_fail(), file.path);
  out("new driver create ioctl\n\n");
  int32_t result = send_msg_to_server<MsgType::Create>(args);
  if (result != 0) fail("tarvex_domain_create_ioctl fail " + std::to_string(result) + "\n");
}

void Domain::load(const std::string& name, std::span<const uint8_t> bytes, uint64_t addr) {
  // The name becomes the fixed-size field the message carries, and a name that does not fit is
  // refused here.
  DomainNameField field = domain_name_field(name);
  LoadArgs args{kAddressByName, {}, bytes.data(), bytes.size(), addr};
  std::copy(field.begin(), field.end(), args.name);
  out("new driver load ioctl\n\n");
  int32_t result = send_msg_to_server<MsgType::Load>(args);
  if (result != 0) fail("tarvex_domain_load_ioctl fail " + std::to_string(result) + "\n");
}

void Domain::load(const std::string& name, const std::string& path, uint64_t addr) {
  domain_name_field(name);  // a name that does not fit is refused before the file is opened
  Result<HeldFile> file = HeldFile::open(path);
  if (!file) read_file_failure(path, file.error());
  load(name, *file, addr);
}

void Domain::load(const std::string& name, const HeldFile& file, uint64_t addr) {
  DomainNameField field = domain_name_field(name);
  // The length line is printed first, for any kind of file.
  out(file_len_line(file.path(), file.fd()));
  // Anything but a regular file (a pipe, a device) has no size to hold
  // it to: it is read whole from where it stands and sent as bytes.
  if (!file.regular()) return load(name, read_rest_or_fail(file.path(), file.fd()).data, addr);
  // A change seen here stops the load before any message is sent, so the domain holds nothing of
  // this file.
  if (auto change = file.change()) changed_file(file, name, "after it was checked", *change, "nothing of it was loaded");
  // Only the descriptor and size go out, so its position is put back at the start before sending.
  if (Status e = file.rewind(); !e.ok()) read_file_failure(file.path(), e);
  LoadFileArgs args{kAddressByName, {}, file.fd(), file.size(), addr};
  std::copy(field.begin(), field.end(), args.name);
  out("new driver load ioctl\n\n");
  int32_t result = send_msg_to_server<MsgType::Load>(args);
  if (result != 0) fail("tarvex_domain_load_ioctl fail " + std::to_string(result) + "\n");
  // The check is repeated after the answer, because a change during the load may have let new
  // bytes into the domain.
  if (auto change = file.change())
    changed_file(file, name, "while it was loaded", *change, "the domain may hold some of its new bytes");
}

void Domain::start(const std::string& name) {
  // Start addresses the domain by name, the same way the loads did.
  DomainNameField field = domain_name_field(name);
  DomainArgs args{};
  args.id = kAddressByName;
  std::copy(field.begin(), field.end(), args.name);
  out("new driver start ioctl\n\n");
  int32_t result = send_msg_to_server<MsgType::Start>(args);
  if (result != 0) fail("tarvex_domain_start_ioctl fail " + std::to_string(result) + "\n");
}

}  // namespace tarvex
