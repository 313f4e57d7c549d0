// Test fixture of the device layer: every test gets its own devsim sandbox
// (the library is preloaded into the test process), a default firmware
// image in it, and a daemon-wide state wiped afterwards, since the registry
// and the mapping live for the life of the process.
#ifndef TARVEX_TESTS_SUPPORT_DEVICE_FIXTURE_H_
#define TARVEX_TESTS_SUPPORT_DEVICE_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/tarvex_ops.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex {

// What one operation answered and printed.
struct Answer {
  int32_t result;
  std::string out;
};

class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() {
    sandbox_.activate();
    install_firmware(test::firmware_image());
  }
  ~DeviceTest() override { forget_daemon_state(); }

  // The daemon-wide state as a freshly started daemon has it.
  static void forget_daemon_state() { domain_registry().reset(); }

  // The daemon's registry, which the operations change.
  static DomainRegistry& registry() { return domain_registry(); }

  void install_firmware(const test::Bytes& image) { install_firmware(sandbox_, image); }
  static void install_firmware(const test::Sandbox& sandbox, const test::Bytes& image) {
    test::write_bytes(sandbox.path("lib/firmware/tarvex.bin"), image);
  }

  // Runs `body` against a driver of its own that is still off: a fresh
  // sandbox holding `firmware`. Then forgets the daemon state and goes back
  // to the test's sandbox.
  template <typename Body>
  void with_fresh_driver(const test::Bytes& firmware, Body body) {
    {
      test::Sandbox fresh;
      fresh.activate();
      install_firmware(fresh, firmware);
      body(fresh);
      forget_daemon_state();
    }
    sandbox_.activate();
  }

  // Runs one operation with standard output captured.
  static Answer call(const std::function<int32_t()>& operation) {
    OutputCapture capture;
    const int32_t result = operation();
    return {result, capture.take()};
  }

  // Runs an operation that must end the daemon; returns the request.
  static ExitRequest expect_exit(const std::function<int32_t()>& operation) {
    try {
      call(operation);
    } catch (const ExitRequest& request) {
      return request;
    }
    ADD_FAILURE() << "the operation answered instead of ending the daemon";
    return ExitRequest::ok("");
  }

  static test::Bytes prefix(const test::Bytes& bytes, std::size_t length) {
    return test::Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  }

  Answer enable(const test::SystemOptions& options = {}) {
    test::Bytes config = test::system_config(options);
    return call([&] { return tarvex_enable(config); });
  }
  Answer create(const test::DomainOptions& options) {
    test::Bytes config = test::domain_config(options);
    return call([&] { return tarvex_user_domain_create(config); });
  }
  // A guest named `name` holding the CPUs of `cpu_mask`.
  Answer create(const std::string& name, uint8_t cpu_mask) {
    test::DomainOptions o;
    o.name = name;
    o.cpu_set = {cpu_mask};
    return create(o);
  }

  static DomainQuery by_id(int32_t id) { return {id, {}}; }
  static DomainQuery by_name(const std::string& name) { return {-1, test::name_field(name)}; }

  static uint64_t online_cpus() { return static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)); }

  test::Sandbox sandbox_;
};

}  // namespace tarvex

#endif  // TARVEX_TESTS_SUPPORT_DEVICE_FIXTURE_H_
