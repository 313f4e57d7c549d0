// The serving loop of the real tarvex_server_v2 on devsim, driven by a raw
// protocol client: dispatch of every message type, refusals, and clients
// that misbehave. After each misbehaving client the daemon must answer the
// next well-formed message with its registry intact.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/daemon_runner.h"
#include "tests/support/raw_client.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

enum : uint32_t { kEnable, kDisable, kCreate, kLoad, kStart, kDestroy, kDebug, kGetInfo };

constexpr char kStartLine[] = "tarvex_server start ...\n";
constexpr uint64_t kGuestMemory = SampleRegion{}.size;

std::string msg_line(uint32_t type) {
  return "server: handle_connection msg_type: " + std::to_string(type) + "\n";
}

class DaemonMessages : public testing::Test {
 protected:
  void SetUp() override {
    write_bytes(sandbox_.path("lib/firmware/tarvex.bin"), firmware_image());
    std::string why;
    ASSERT_TRUE(daemon_.start(&why)) << why;
  }

  std::optional<int32_t> send(uint32_t type, int32_t id = 0, const std::string& name = "",
                              const Bytes& body = {}, uint64_t load_addr = 0) {
    return exchange(daemon_.socket_path(),
                    message_header(type, id, name, load_addr, body.size()), body);
  }

  // Enable, then Create the sample guest (id 1); the output so far.
  std::string enable_and_create() {
    EXPECT_EQ(send(kEnable, 0, "", system_config()), 0);
    EXPECT_EQ(send(kCreate, 0, "", domain_config()), 0);
    return daemon_.out_without_audit();
  }

  // The output added since `before`.
  std::string output_after(const std::string& before) {
    const std::string all = daemon_.out_without_audit();
    EXPECT_EQ(all.rfind(before, 0), 0u);
    return all.substr(before.size());
  }

  Sandbox sandbox_;
  DaemonRunner daemon_{sandbox_};
};

TEST_F(DaemonMessages, DispatchesEveryTypeToItsOperation) {
  const std::string before = enable_and_create();
  const Bytes image = binary_image(3000, 7);
  EXPECT_EQ(send(kLoad, -1, "guest0", image, 0x40001000), 0);
  EXPECT_EQ(sandbox_.read_guest(1, 0x40001000, image.size()),
            std::string(image.begin(), image.end()));
  EXPECT_EQ(send(kStart, 1), 0);
  EXPECT_EQ(send(kGetInfo, -1, "guest0"), 0);  // running
  EXPECT_EQ(send(9, 1), 0);                    // above 7: GetInfo
  EXPECT_EQ(send(0xFFFFFFFF, 5), -2);          // ... also for a domain that is not there
  EXPECT_EQ(send(kDebug, 0, "", {1}), 0);
  EXPECT_EQ(send(kDestroy, 1), 0);
  EXPECT_EQ(send(kDisable), 0);

  EXPECT_EQ(read_text_file(sandbox_.path("devsim/debug")), "on\n");
  EXPECT_EQ(output_after(before), msg_line(kLoad) + msg_line(kStart) + msg_line(kGetInfo) +
                                      msg_line(9) + msg_line(0xFFFFFFFF) +
                                      "get info: can't find domain!!\n" + msg_line(kDebug) +
                                      msg_line(kDestroy) + msg_line(kDisable));
  EXPECT_EQ(sandbox_.journal_requests(),
            (std::vector<std::string>{
                "tarvex_mem_map_ioctl", "tarvex_enable_ioctl", "tarvex_pci_add_ioctl",
                "tarvex_domain_create_info_ioctl", "tarvex_domain_read_cpu_info_ioctl",
                "tarvex_domain_load_info_ioctl", "tarvex_domain_start_info_ioctl",
                "tarvex_domain_get_info_ioctl", "tarvex_domain_get_info_ioctl", "tarvex_debug_ioctl",
                "tarvex_domain_destroy_info_ioctl", "tarvex_pci_remove_ioctl",
                "tarvex_disable_ioctl", "tarvex_mem_unmap_ioctl"}));
  EXPECT_EQ(daemon_.err(), "");
}

TEST_F(DaemonMessages, EnableRefusedWhileMemoryMapBusyAndDaemonGoesOn) {
  sandbox_.set_faults("tarvex_mem_map_ioctl=EBUSY@1");
  EXPECT_EQ(send(kEnable, 0, "", system_config()), -16);
  EXPECT_EQ(daemon_.out_without_audit(), kStartLine + msg_line(kEnable) + "tarvex_mem_map_ioctl busy\n");
  EXPECT_EQ(send(kEnable, 0, "", system_config()), 0);
  EXPECT_EQ(send(kCreate, 0, "", domain_config()), 0);
  EXPECT_TRUE(daemon_.running());
}

// A name the registry could not find again is refused before the driver
// hears of it; the longest one that fits is registered whole.
TEST_F(DaemonMessages, CreateRefusesANameWithoutRoomForItsEnd) {
  ASSERT_EQ(send(kEnable, 0, "", system_config()), 0);
  const std::string before = daemon_.out_without_audit();
  const std::size_t requests = sandbox_.journal_requests().size();
  DomainOptions full;
  full.name = std::string(32, 'n');
  EXPECT_EQ(send(kCreate, 0, "", domain_config(full)), -22);
  EXPECT_EQ(send(kCreate, 0, "", domain_config(full)), -22);
  const std::string refusal = "domain name \"" + full.name +
                              "\" refused: it fills all 32 bytes of the name field, leaving no "
                              "terminating zero byte\n";
  EXPECT_EQ(output_after(before), msg_line(kCreate) + refusal + msg_line(kCreate) + refusal);
  EXPECT_EQ(sandbox_.journal_requests().size(), requests);

  DomainOptions fits;
  fits.name = std::string(31, 'n');
  EXPECT_EQ(send(kCreate, 0, "", domain_config(fits)), 0);
  EXPECT_EQ(send(kCreate, 0, "", domain_config(fits)), -17);
  EXPECT_EQ(send(kGetInfo, -1, fits.name), 2);  // created
}

TEST_F(DaemonMessages, DebugBodyMustBeOneByte) {
  EXPECT_EQ(send(kDebug, 0, "", {1, 0}), -22);
  EXPECT_EQ(send(kDebug, 0, "", {}), -22);
  EXPECT_FALSE(sandbox_.journal().size());
}

// A client that breaks off or overreaches, what the daemon logs for it, and
// the answer it gets (nullopt: the connection is closed without one).
struct Misbehaviour {
  const char* name;
  Bytes header;
  Bytes body;
  std::optional<int32_t> answer;
  std::string log;  // after the start-up lines
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Misbehaviour& c, std::ostream* os) { *os << c.name; }

class DaemonMisbehavingClient : public DaemonMessages,
                                public testing::WithParamInterface<Misbehaviour> {};

TEST_P(DaemonMisbehavingClient, IsDroppedAndTheRegistryStaysIntact) {
  const Misbehaviour& m = GetParam();
  const std::string before = enable_and_create();
  const size_t journal_before = sandbox_.journal().size();
  {
    RawConnection client(daemon_.socket_path());
    ASSERT_TRUE(client.send(m.header));
    client.send(m.body);  // may fail: the daemon refuses without reading it
    if (!m.answer) client.close();
    else EXPECT_EQ(client.read_ack(), m.answer);
  }
  // The next well-formed message finds the guest still registered.
  EXPECT_EQ(send(kGetInfo, -1, "guest0"), 2);  // created
  EXPECT_EQ(output_after(before), m.log + msg_line(kGetInfo));
  EXPECT_EQ(sandbox_.journal().size(), journal_before + 1);  // nothing but the GetInfo
  EXPECT_TRUE(daemon_.running());
}

const Misbehaviour kMisbehaviours[] = {
    {"TruncatedHeader", Bytes(10, 0), {}, std::nullopt,
     "server: handle_connection header cut short: 10 of 64 bytes, message dropped\n"},
    // A client that sends nothing asks only whether the daemon serves.
    {"EmptyConnection", {}, {}, std::nullopt, ""},
    {"TruncatedCreateBody", message_header(kCreate, 0, "", 0, 1000), Bytes(100, 0), std::nullopt,
     msg_line(kCreate) +
         "server: handle_connection body cut short: 100 of 1000 bytes, message dropped\n"},
    {"TruncatedLoadBody", message_header(kLoad, 1, "", 0x40000000, 4096), Bytes(4095, 1),
     std::nullopt,
     msg_line(kLoad) +
         "server: handle_connection body cut short: 4095 of 4096 bytes, message dropped\n"},
    {"OversizedEnable", message_header(kEnable, 0, "", 0, (16u << 20) + 1), {}, -7,
     msg_line(kEnable) + "server: handle_connection body_len 16777217 over the limit of "
                         "16777216 bytes, refused\n"},
    {"HugeCreate", message_header(kCreate, 0, "", 0, ~uint64_t{0}), {}, -7,
     msg_line(kCreate) + "server: handle_connection body_len 18446744073709551615 over the "
                         "limit of 16777216 bytes, refused\n"},
    {"LoadBeyondDomainMemory", message_header(kLoad, -1, "guest0", 0x40000000, kGuestMemory + 1),
     {}, -7,
     msg_line(kLoad) + "server: handle_connection body_len 16777217 over the limit of "
                       "16777216 bytes, refused\n"},
};

INSTANTIATE_TEST_SUITE_P(, DaemonMisbehavingClient, testing::ValuesIn(kMisbehaviours),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DaemonMessages, LoadForUnknownDomainIsAnsweredWithoutReadingItsBody) {
  RawConnection client(daemon_.socket_path());
  ASSERT_TRUE(client.send(message_header(kLoad, 4, "", 0, 1 << 30)));
  EXPECT_EQ(client.read_ack(), -2);
  EXPECT_EQ(daemon_.out_without_audit(), kStartLine + msg_line(kLoad) + "load image: can't find domain!!\n");
}

TEST_F(DaemonMessages, StalledClientIsDroppedAfterTheTimeOut) {
  const std::string before = enable_and_create();
  RawConnection staller(daemon_.socket_path());
  ASSERT_TRUE(staller.send(message_header(kCreate, 0, "", 0, 500)));
  ASSERT_TRUE(staller.send(Bytes(20, 0)));
  // Dropped after a few seconds, unanswered; the next client is served.
  EXPECT_EQ(staller.read_ack(10000), std::nullopt);
  EXPECT_EQ(send(kGetInfo, 1), 2);
  EXPECT_EQ(output_after(before),
            msg_line(kCreate) +
                "server: handle_connection read body fail! err: Resource temporarily unavailable "
                "(os error 11) \n" +
                msg_line(kGetInfo));
}

// Sends `bytes` one at a time, `gap` apart, until they are all out or the
// daemon has closed the connection.
void drip(RawConnection& client, std::span<const uint8_t> bytes, std::chrono::milliseconds gap) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!client.send(bytes.subspan(i, 1))) return;
    std::this_thread::sleep_for(gap);
  }
}

// Each byte arrives well within the silence time-out; only a deadline for
// the whole message stops the drip (64 bytes would take 32 s). The other
// client is answered meanwhile.
TEST_F(DaemonMessages, DrippedHeaderIsDroppedAtItsDeadlineAndTheNextClientIsServed) {
  const std::string before = enable_and_create();
  RawConnection dripper(daemon_.socket_path());
  std::thread dripping(
      [&] { drip(dripper, message_header(kGetInfo, 1), std::chrono::milliseconds(500)); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(kGetInfo, 1), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(scaled_seconds(15)));
  dripping.join();
  EXPECT_EQ(output_after(before),
            msg_line(kGetInfo) +
                "server: handle_connection read header fail! err: Resource temporarily "
                "unavailable (os error 11) \n");
}

}  // namespace
}  // namespace tarvex::test
