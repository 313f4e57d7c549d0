// Orderly shutdown of the real tarvex_server_v2 on SIGTERM and SIGHUP: every
// guest destroyed in registry order, the hypervisor disabled, status 0, and
// never in the middle of a message's operation; the next daemon finds
// nothing left to resolve.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/daemon_runner.h"
#include "tests/support/raw_client.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

enum : uint32_t { kEnable, kDisable, kCreate, kLoad, kStart, kDestroy, kDebug, kGetInfo };

constexpr char kShutdownLine[] = "Received SIGTERM | SIGHUP, cleaning up...\n";
// The driver model's state with the hypervisor off, nothing mapped and no
// domain.
constexpr char kCleanModel[] = "mapped 0 0\nenabled 0\nroot_pci 0\ndebug 0\n";

std::string msg_line(uint32_t type) {
  return "server: handle_connection msg_type: " + std::to_string(type) + "\n";
}

class DaemonShutdownOrder : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    write_bytes(sandbox_.path("lib/firmware/tarvex.bin"), firmware_image());
    std::string why;
    ASSERT_TRUE(daemon_.start(&why)) << why;
  }
  std::optional<int32_t> send(uint32_t type, int32_t id, const Bytes& body = {}) {
    return exchange(daemon_.socket_path(), message_header(type, id, "", 0, body.size()), body);
  }
  // Guests must not share CPUs or memory: guest n takes CPU n and its own
  // host region.
  Bytes guest(const std::string& name, int n) {
    DomainOptions options;
    options.name = name;
    options.cpu_set = {static_cast<uint8_t>(1u << n)};
    options.regions[0].host_start += static_cast<uint64_t>(n) * options.regions[0].size;
    return domain_config(options);
  }

  Sandbox sandbox_;
  DaemonRunner daemon_{sandbox_};
};

TEST_P(DaemonShutdownOrder, DestroysGuestsInListOrderThenDisablesAndLeavesNothingBehind) {
  ASSERT_EQ(send(kEnable, 0, system_config()), 0);
  ASSERT_EQ(send(kCreate, 0, guest("a", 1)), 0);  // id 1
  ASSERT_EQ(send(kCreate, 0, guest("b", 2)), 0);  // id 2
  ASSERT_EQ(send(kDestroy, 1), 0);
  ASSERT_EQ(send(kCreate, 0, guest("c", 3)), 0);  // id 1 again, listed after b
  const std::string before = daemon_.out_without_audit();
  const size_t journal_before = sandbox_.journal().size();

  daemon_.send_signal(GetParam());
  EXPECT_TRUE(ended_with(daemon_.wait_exit(), 0));
  EXPECT_EQ(daemon_.out_without_audit(), before + kShutdownLine);
  EXPECT_EQ(daemon_.err(), "");

  std::vector<std::string> shutdown_requests;
  std::vector<std::string> destroyed_ids;
  const auto journal = sandbox_.journal();
  for (size_t i = journal_before; i < journal.size(); ++i) {
    shutdown_requests.push_back(journal[i].request);
    if (journal[i].request == "tarvex_domain_destroy_info_ioctl" && !on_board())
      destroyed_ids.push_back(journal[i].fields.at("id"));
  }
  EXPECT_EQ(shutdown_requests,
            (std::vector<std::string>{"tarvex_domain_destroy_info_ioctl",
                                      "tarvex_domain_destroy_info_ioctl", "tarvex_pci_remove_ioctl",
                                      "tarvex_disable_ioctl", "tarvex_mem_unmap_ioctl"}));
  // The module's journal keeps no records: the order of ids is devsim's to show.
  if (!on_board()) {
    EXPECT_EQ(destroyed_ids, (std::vector<std::string>{"2", "1"}));
  }

  // The next daemon starts, with no registry line and no driver request:
  // nothing is left to resolve, and the driver is as clean as it was.
  const std::size_t out_before_restart = daemon_.out_without_audit().size();
  const std::size_t journal_before_restart = journal.size();
  std::string why;
  ASSERT_TRUE(daemon_.start(&why)) << why;
  EXPECT_EQ(daemon_.out_without_audit().substr(out_before_restart), "tarvex_server start ...\n");
  EXPECT_EQ(sandbox_.journal().size(), journal_before_restart);
  EXPECT_EQ(sandbox_.model_state(), kCleanModel);
  if (!on_board()) {  // devsim keeps the memory in the device file
    EXPECT_EQ(std::filesystem::file_size(sandbox_.path("dev/tarvex")), 0u) << "memory released";
  }
  EXPECT_TRUE(std::filesystem::is_empty(sandbox_.path("sys/devices/tarvex/domains")));

  // With nothing enabled the signal ends the daemon the same way (disabling
  // reports the driver's refusal after the line); the lock is released and
  // the stale socket file replaced for the start after.
  daemon_.send_signal(GetParam());
  EXPECT_TRUE(ended_with(daemon_.wait_exit(), 0));
  const std::string idle_out = daemon_.out_without_audit().substr(out_before_restart);
  EXPECT_EQ(idle_out.rfind(std::string("tarvex_server start ...\n") + kShutdownLine, 0), 0u)
      << idle_out;
  EXPECT_EQ(daemon_.err(), "");
  ASSERT_TRUE(daemon_.start(&why)) << why;
  EXPECT_EQ(send(kGetInfo, 3), -2);
}

INSTANTIATE_TEST_SUITE_P(, DaemonShutdownOrder, testing::Values(SIGTERM, SIGHUP),
                         [](const auto& p) { return p.param == SIGTERM ? "Term" : "Hup"; });

// The signal arrives while a Load is half received: the shutdown does not
// wait for a client that is still sending; the Load never runs.
TEST_F(DaemonShutdownOrder, SignalDuringABodyDoesNotWaitForIt) {
  ASSERT_EQ(send(kEnable, 0, system_config()), 0);
  ASSERT_EQ(send(kCreate, 0, guest("a", 1)), 0);
  const std::string before = daemon_.out_without_audit();
  const Bytes image = binary_image(8192, 3);

  RawConnection loader(daemon_.socket_path());
  ASSERT_TRUE(loader.send(message_header(kLoad, 1, "", 0x40000000, image.size())));
  ASSERT_TRUE(loader.send(std::span(image).first(4096)));
  // The header has been taken once the daemon logs the message's type.
  ASSERT_TRUE(wait_until([&] { return daemon_.out_without_audit() != before; })) << daemon_.out_without_audit();
  daemon_.send_signal(SIGTERM);
  // Well before the body's time-out (3 s) would drop the loader.
  EXPECT_TRUE(ended_with(daemon_.wait_exit(2000), 0));
  EXPECT_EQ(loader.read_ack(), std::nullopt);
  EXPECT_EQ(daemon_.out_without_audit(), before + msg_line(kLoad) + kShutdownLine);

  std::vector<std::string> requests = sandbox_.journal_requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(requests.end() - 5, requests.end()),
            (std::vector<std::string>{"tarvex_domain_read_cpu_info_ioctl",
                                      "tarvex_domain_destroy_info_ioctl", "tarvex_pci_remove_ioctl",
                                      "tarvex_disable_ioctl", "tarvex_mem_unmap_ioctl"}));
}

// The driver refuses to destroy the guest: the daemon cannot end what it
// was asked to, so it says what is left and exits 1, which a supervisor
// sees as a failure (and restarts it on). The next daemon serves the guest.
TEST_F(DaemonShutdownOrder, CleanupRefusedEndsWithStatusOneNamingWhatIsLeft) {
  ASSERT_EQ(send(kEnable, 0, system_config()), 0);
  ASSERT_EQ(send(kCreate, 0, guest("a", 1)), 0);
  const std::string before = daemon_.out();
  sandbox_.set_faults("tarvex_domain_destroy_info_ioctl=EBUSY");

  daemon_.send_signal(SIGTERM);
  EXPECT_TRUE(ended_with(daemon_.wait_exit(), 1));
  EXPECT_EQ(daemon_.out(), before + kShutdownLine +
                               "tarvex_domain_destroy_info_ioctl busy\n"
                               "tarvex_disable_ioctl busy\n"
                               "cleanup incomplete, left on the board: guests a (id 1); the "
                               "hypervisor enabled\n");
  EXPECT_EQ(daemon_.err(), "");
  const std::string model = sandbox_.model_state();
  EXPECT_NE(model.find("enabled 1\n"), std::string::npos) << model;
  EXPECT_NE(model.find("domain 1 2 "), std::string::npos) << model;  // still created

  sandbox_.set_faults("");
  std::string why;
  ASSERT_TRUE(daemon_.start(&why)) << why;
  EXPECT_EQ(send(kGetInfo, 1), 2);
  daemon_.send_signal(SIGTERM);
  EXPECT_TRUE(ended_with(daemon_.wait_exit(), 0));
  EXPECT_EQ(sandbox_.model_state(), kCleanModel);
}

// A signal that is not handled keeps its default effect: no cleanup.
TEST_F(DaemonShutdownOrder, OtherSignalsRunNoCleanup) {
  ASSERT_EQ(send(kEnable, 0, system_config()), 0);
  const size_t journal_before = sandbox_.journal().size();
  daemon_.send_signal(SIGUSR1);
  EXPECT_TRUE(ended_with(daemon_.wait_exit(), -1));
  EXPECT_EQ(sandbox_.journal().size(), journal_before);
  EXPECT_EQ(daemon_.out_without_audit().find(kShutdownLine), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
