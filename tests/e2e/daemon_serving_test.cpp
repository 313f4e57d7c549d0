// How the real tarvex_server_v2 serves clients that misbehave or go away,
// on devsim: a silent or slow client delays nobody else, a request whose
// client has hung up is not run, a refused body reaches tarvex_cli as its
// result code, and a request the daemon has no memory for is refused
// without changing the board or ending the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon_runner.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

enum : uint32_t { kEnable, kDisable, kCreate, kLoad, kStart, kDestroy, kDebug, kGetInfo };

using Clock = std::chrono::steady_clock;

constexpr uint64_t kGuestMemory = SampleRegion{}.size;
constexpr int32_t kCreated = 2;  // devsim's get-info answer for a created guest
// A client's wait the daemon must stay below: less than one silent client
// used to cost it.
constexpr int kAnswerBoundSeconds = 2;
constexpr char kHeaderTimedOut[] =
    "server: handle_connection read header fail! err: Resource temporarily unavailable "
    "(os error 11) \n";
constexpr char kBodyTimedOut[] =
    "server: handle_connection read body fail! err: Resource temporarily unavailable "
    "(os error 11) \n";

std::string msg_line(uint32_t type) {
  return "server: handle_connection msg_type: " + std::to_string(type) + "\n";
}

std::size_t count_of(const std::string& text, const std::string& line) {
  std::size_t n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class DaemonServing : public testing::Test {
 protected:
  void SetUp() override {
    write_bytes(sandbox_.path("lib/firmware/tarvex.bin"), firmware_image());
    std::string why;
    ASSERT_TRUE(daemon_.start(&why)) << why;
  }

  std::optional<int32_t> send(uint32_t type, int32_t id = 0, const Bytes& body = {}) {
    return exchange(daemon_.socket_path(), message_header(type, id, "", 0, body.size()), body);
  }

  // Enable, then Create the sample guest (id 1); the daemon's output so far.
  std::string enable_and_create() {
    EXPECT_EQ(send(kEnable, 0, system_config()), 0);
    EXPECT_EQ(send(kCreate, 0, domain_config()), 0);
    return daemon_.out();
  }

  // `n` connections that send nothing.
  std::vector<std::unique_ptr<RawConnection>> silent_clients(int n) {
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < n; ++i)
      clients.push_back(std::make_unique<RawConnection>(daemon_.socket_path()));
    return clients;
  }

  // Waits until `n` headers have timed out; their `n` log lines.
  std::string wait_for_header_time_outs(int n) {
    EXPECT_TRUE(wait_until([&] { return count_of(daemon_.out(), kHeaderTimedOut) == static_cast<std::size_t>(n); }));
    std::string lines;
    for (int i = 0; i < n; ++i) lines += kHeaderTimedOut;
    return lines;
  }

  // A GetInfo for guest 1 is answered "created", and within the bound.
  void expect_answered_promptly() {
    const auto start = Clock::now();
    EXPECT_EQ(send(kGetInfo, 1), kCreated);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(scaled_seconds(kAnswerBoundSeconds)));
  }

  Sandbox sandbox_;
  DaemonRunner daemon_{sandbox_};
};

// Each silent connection used to hold the daemon for its whole time-out,
// one after the other; now they are read side by side and dropped together.
TEST_F(DaemonServing, SilentClientsDelayNobody) {
  const std::string before = enable_and_create();
  constexpr int kSilent = 10;
  const auto silent = silent_clients(kSilent);
  RawConnection half(daemon_.socket_path());
  const Bytes header = message_header(kGetInfo, 1);
  ASSERT_TRUE(half.send(std::span(header).first(20)));

  expect_answered_promptly();
  // The half-sent header completes later and is answered then.
  ASSERT_TRUE(half.send(std::span(header).subspan(20)));
  EXPECT_EQ(half.read_ack(), kCreated);

  for (auto& client : silent) EXPECT_EQ(client->read_ack(), std::nullopt);  // dropped unanswered
  const std::string dropped = wait_for_header_time_outs(kSilent);
  EXPECT_EQ(daemon_.out().substr(before.size()), msg_line(kGetInfo) + msg_line(kGetInfo) + dropped);
}

// The 65th connection while 64 are being read is closed unread; once those
// are dropped, clients are served again.
TEST_F(DaemonServing, ConnectionBeyondSixtyFourBeingReadIsClosedUnread) {
  const std::string before = enable_and_create();
  constexpr int kRead = 64;
  const auto silent = silent_clients(kRead);
  RawConnection extra(daemon_.socket_path());
  ASSERT_TRUE(extra.send(message_header(kGetInfo, 1)));
  EXPECT_EQ(extra.read_ack(), std::nullopt);

  const std::string dropped = wait_for_header_time_outs(kRead);
  EXPECT_EQ(send(kGetInfo, 1), kCreated);
  EXPECT_EQ(daemon_.out().substr(before.size()),
            "server: 64 connections are being read, a new one is closed unread\n" + dropped +
                msg_line(kGetInfo));
}

// A body must arrive at its minimum rate: within 4 s plus 1 s for every
// whole 4 MiB. This one never falls silent long enough for the silence
// time-out, and is dropped at its deadline, 5 s after its header;
// meanwhile others are served and its Load never runs.
TEST_F(DaemonServing, SlowBodyDelaysNobodyAndIsDroppedAtItsDeadline) {
  const std::string before = enable_and_create();
  const std::size_t requests = sandbox_.journal_requests().size();
  const uint64_t length = (uint64_t{4} << 20) + 1;  // two seconds' worth at the minimum rate
  RawConnection slow(daemon_.socket_path());
  ASSERT_TRUE(slow.send(message_header(kLoad, 1, "", 0x40000000, length)));
  const auto header_sent = Clock::now();
  std::atomic<bool> dropped{false};
  std::thread dripping([&] {
    const Bytes piece(16, 7);
    while (slow.send(piece)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    dropped = true;
  });

  ASSERT_TRUE(wait_until([&] { return daemon_.out() != before; }));  // its header is in
  expect_answered_promptly();
  EXPECT_TRUE(wait_until([&] { return count_of(daemon_.out(), kBodyTimedOut) == 1; },
                         20 * 1000));
  EXPECT_GE(Clock::now() - header_sent, std::chrono::seconds(5));
  dripping.join();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(daemon_.out().substr(before.size()),
            msg_line(kLoad) + msg_line(kGetInfo) + kBodyTimedOut + own_audit_prefix() +
                " Load domain id 1 at 0x40000000 (4194305 bytes) result none (message incomplete)\n");
  EXPECT_EQ(sandbox_.journal_requests().size(), requests + 1);  // the GetInfo alone
}

// Whether the process is stopped (state T in /proc/<pid>/stat).
bool stopped(pid_t pid) {
  const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 3, ") T") == 0;
}

// A client that hung up before its message ran: the daemon is kept from
// reading (SIGSTOP) until the message and the hang-up are both waiting.
struct GoneCase {
  const char* name;
  uint32_t type;
  Bytes body;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class DaemonClientGone : public DaemonServing, public testing::WithParamInterface<GoneCase> {};

TEST_P(DaemonClientGone, ItsRequestIsNotRun) {
  const GoneCase& c = GetParam();
  const std::string before = enable_and_create();
  const std::string model = sandbox_.model_state();
  const std::size_t requests = sandbox_.journal_requests().size();

  daemon_.send_signal(SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return stopped(daemon_.pid()); }));
  {
    RawConnection leaver(daemon_.socket_path());
    ASSERT_TRUE(leaver.send(message_header(c.type, 1, "", 0x40000000, c.body.size())));
    ASSERT_TRUE(leaver.send(c.body));
  }
  daemon_.send_signal(SIGCONT);

  EXPECT_EQ(send(kGetInfo, 1), kCreated);
  EXPECT_EQ(daemon_.out().substr(before.size()),
            msg_line(c.type) + "server: handle_connection client gone before msg_type " +
                std::to_string(c.type) + " ran, not run\n" + msg_line(kGetInfo));
  EXPECT_EQ(sandbox_.journal_requests().size(), requests + 1);  // the GetInfo alone
  EXPECT_EQ(sandbox_.model_state(), model);
}

INSTANTIATE_TEST_SUITE_P(, DaemonClientGone,
                         testing::Values(GoneCase{"Destroy", kDestroy, {}},
                                         GoneCase{"Start", kStart, {}},
                                         GoneCase{"LoadWithItsBody", kLoad, binary_image(4096)}),
                         [](const auto& p) { return std::string(p.param.name); });

// The image is one byte larger than the domain's memory: the daemon answers
// -7 without reading it and closes, so the tool's write breaks off; it
// reads the answer all the same and reports the refusal as a failed load.
TEST_F(DaemonServing, OverLimitBodyRefusalReachesTheTool) {
  const std::string files = sandbox_.path("files");
  ASSERT_EQ(run({"mkdir", "-p", files}).exit_status, 0);
  write_bytes(files + "/system.cfg", system_config());
  write_bytes(files + "/guest.cfg", domain_config());
  write_bytes(files + "/image.bin", binary_image(kGuestMemory + 1));
  RunOptions options;
  options.env = sandbox_.env();
  options.cwd = files;
  const RunResult r = run({build_path("cli/tarvex_cli"), "start", "--pconf", "system.cfg", "--gconf", "guest.cfg", "--bin",
                           "image.bin", "--vaddr", "0x40000000"},
                          options);

  // Enable and Create went through as in any start (the lifecycle test
  // holds those lines); the Load's refusal ends it.
  const std::string ack0 = "client: receive msg ack, err: 0 \n";
  const std::string refused_load =
      "new driver create ioctl\n\n" + ack0 +
      "guest.cfg file len: Ok(165)\n"
      "image.bin file len: Ok(16777217)\n"
      "new driver load ioctl\n\n"
      "client: receive msg ack, err: -7 \n"
      "tarvex_domain_load_ioctl fail -7\n";
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_GE(r.out.size(), refused_load.size());
  EXPECT_EQ(r.out.substr(r.out.size() - refused_load.size()), refused_load) << r.out;
  EXPECT_EQ(count_of(r.out, "client: receive msg ack"), 3u) << r.out;
  EXPECT_EQ(count_of(r.out, ack0), 2u) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(daemon_.out().find(msg_line(kLoad) +
                               "server: handle_connection body_len 16777217 over the limit of "
                               "16777216 bytes, refused\n"),
            std::string::npos)
      << daemon_.out();
  const std::vector<std::string> requests = sandbox_.journal_requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "tarvex_domain_load_info_ioctl"), 0);
  EXPECT_EQ(send(kGetInfo, 1), kCreated);  // created, never loaded or started
}

// The daemon's virtual memory size (VmSize) in bytes.
uint64_t virtual_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Whether a limit on a process's address space is enforced where the tests
// run: qemu-user accepts such a limit without applying it (it would starve
// the emulator), so a limited daemon there never runs out. Asked of a child
// that limits itself to 16 MiB more than it has and maps 64 MiB.
bool address_space_limits_bite() {
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    limit.rlim_cur = virtual_memory(::getpid()) + (16u << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    void* p = ::mmap(nullptr, 64u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::_exit(p == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// With room for the 16 MiB body and the hypervisor memory but not for a
// second copy of the body, an Enable used to succeed at the driver and then
// end the daemon. Now it is refused -12 with the board as it was, and the
// same Enable succeeds once the memory is there.
TEST_F(DaemonServing, EnableWithoutMemoryForItIsRefusedAndChangesNothing) {
  TARVEX_NEEDS_DEVSIM("an address space sized from the daemon's own");
#if defined(__SANITIZE_ADDRESS__)
  // Its allocator reports a failed mapping and ends the process instead of
  // letting operator new throw; the tree without sanitizers runs this.
  GTEST_SKIP() << "AddressSanitizer ends a process that runs out of address space";
#endif
  if (!address_space_limits_bite()) GTEST_SKIP() << "a limit on the address space is not applied here (qemu-user)";
  Bytes body = system_config();  // 4 MiB of hypervisor memory
  body.resize(16u << 20, 0);     // the largest body: the configuration, then padding
  const std::size_t requests = sandbox_.journal_requests().size();
  const std::string before = daemon_.out();

  rlimit unlimited{};
  ASSERT_EQ(prlimit(daemon_.pid(), RLIMIT_AS, nullptr, &unlimited), 0);
  const uint64_t room = virtual_memory(daemon_.pid()) + (16u << 20) + (4u << 20) + (8u << 20);
  const rlimit limited{room, unlimited.rlim_max};
  ASSERT_EQ(prlimit(daemon_.pid(), RLIMIT_AS, &limited, nullptr), 0);
  EXPECT_EQ(send(kEnable, 0, body), -12);
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(sandbox_.model_state(), "mapped 0 0\nenabled 0\nroot_pci 0\ndebug 0\n");
  const std::vector<std::string> journal = sandbox_.journal_requests();
  EXPECT_EQ(std::vector<std::string>(journal.begin() + static_cast<std::ptrdiff_t>(requests),
                                     journal.end()),
            (std::vector<std::string>{"tarvex_mem_map_ioctl", "tarvex_mem_unmap_ioctl"}));
  EXPECT_EQ(daemon_.out().substr(before.size()),
            msg_line(kEnable) + "/lib/firmware/tarvex.bin file len: Ok(4096)\n" +
                "server: handle_connection msg_type 0 ran out of memory, refused\n" +
                own_audit_prefix() + " Enable (16777216 bytes) result -12\n");

  ASSERT_EQ(prlimit(daemon_.pid(), RLIMIT_AS, &unlimited, nullptr), 0);
  EXPECT_EQ(send(kEnable, 0, body), 0);
  EXPECT_EQ(send(kCreate, 0, domain_config()), 0);
  EXPECT_EQ(send(kGetInfo, 1), kCreated);
}

}  // namespace
}  // namespace tarvex::test
