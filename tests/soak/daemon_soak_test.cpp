// Soak run of the real tarvex_server_v2 on devsim: a long stream of mixed
// valid and hostile control messages, after which the daemon must hold as
// many descriptors and about as much memory as it did once warmed up, and
// its registry must still match the driver's sysfs tree.
//
// The valid messages walk a guest's lifecycle again and again (Enable,
// Create, Load, Start, GetInfo, Destroy, Disable). The hostile ones are
// malformed, oversized, cut short, or address nothing: each has a known
// answer (or none) and must leave the registry and the driver untouched.
//
// TARVEX_SOAK_MESSAGES sets the number of messages (default 100000; a CI
// smoke run uses a few thousand). Label "soak": not part of the default
// test runs; scripts/soak runs it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/daemon_runner.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

enum : uint32_t { kEnable, kDisable, kCreate, kLoad, kStart, kDestroy, kDebug, kGetInfo };

constexpr uint64_t kDefaultMessages = 100000;
constexpr int kSamples = 40;
// Memory the daemon may gain after its warm-up without it counting as
// growth: allocator noise, not a per-message leak (which 10^5 messages
// would multiply far past this).
constexpr uint64_t kMemorySlackKb = 4096;
constexpr int32_t kNotFound = -2, kRefused = -22, kTooLarge = -7, kNameTaken = -17;
constexpr int32_t kStateRunning = 0, kStateCreated = 2;
constexpr uint64_t kConfigLimit = uint64_t{16} << 20;
const std::string kGuest = "guest0";

uint64_t message_count() {
  const char* text = std::getenv("TARVEX_SOAK_MESSAGES");
  return text && *text ? std::strtoull(text, nullptr, 10) : kDefaultMessages;
}

struct Usage {
  std::size_t fds = 0;
  uint64_t rss_kb = 0;
  uint64_t hwm_kb = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++u.fds;
    ::closedir(dir);
  }
  std::ifstream status(proc + "/status");
  for (std::string key; status >> key;) {
    if (key == "VmRSS:") status >> u.rss_kb;
    else if (key == "VmHWM:") status >> u.hwm_kb;
  }
  return u;
}

// The socket inodes a process holds ("socket:[N]" links in /proc/PID/fd).
std::vector<std::string> sockets_of(pid_t pid) {
  std::vector<std::string> sockets;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      char target[64] = {};
      const std::string link = fd_dir + "/" + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string(target).rfind("socket:", 0) == 0)
        sockets.emplace_back(target);
    }
    ::closedir(dir);
  }
  std::sort(sockets.begin(), sockets.end());
  return sockets;
}

// Whether the daemon carries AddressSanitizer, whose quarantine holds freed
// memory for a while: its memory figures say nothing about leaks.
bool sanitized(pid_t pid) {
  return read_text_file("/proc/" + std::to_string(pid) + "/maps").find("libasan") != std::string::npos;
}

// The driver's view: id -> (name, state text) from the sandbox's sysfs tree.
std::map<int32_t, std::pair<std::string, std::string>> sysfs_domains(const Sandbox& sandbox) {
  std::map<int32_t, std::pair<std::string, std::string>> out;
  const std::string dir = sandbox.path("sys/devices/tarvex/domains");
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = dir + "/" + e->d_name + "/";
      auto line = [](std::string text) { return text.substr(0, text.find('\n')); };
      out[std::stoi(e->d_name)] = {line(read_text_file(base + "name")), line(read_text_file(base + "state"))};
    }
    ::closedir(d);
  }
  return out;
}

int32_t state_code(const std::string& text) {
  static const std::map<std::string, int32_t> codes = {
      {"running", 0}, {"running/locked", 1}, {"created", 2}, {"shut down", 3}, {"failed", 4}};
  auto it = codes.find(text);
  return it == codes.end() ? -1000 : it->second;
}

class DaemonSoak : public testing::Test {
 protected:
  void SetUp() override {
    write_bytes(sandbox_.path("lib/firmware/tarvex.bin"), firmware_image());
    std::string why;
    ASSERT_TRUE(daemon_.start(&why)) << why;
    idle_sockets_ = sockets_of(daemon_.pid());
  }

  std::optional<int32_t> send(uint32_t type, int32_t id, const std::string& name,
                              const Bytes& body = {}, uint64_t load_addr = 0) {
    return exchange(daemon_.socket_path(), message_header(type, id, name, load_addr, body.size()), body);
  }

  // Writes the bytes and leaves without waiting for an answer.
  void send_and_leave(const Bytes& header, const Bytes& body = {}) {
    RawConnection client(daemon_.socket_path());
    client.send(header);
    if (!body.empty()) client.send(body);
    client.close();
  }

  Bytes noise(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }

  // One step of the guest's lifecycle; every answer is known.
  void valid_step() {
    switch (phase_) {
      case 0: EXPECT_EQ(send(kEnable, 0, "", system_config()), 0); break;
      case 1: EXPECT_EQ(send(kCreate, 0, "", domain_config()), 0); break;
      case 2: EXPECT_EQ(send(kLoad, -1, kGuest, binary_image(3000, 7), 0x40001000), 0); break;
      case 3: EXPECT_EQ(send(kGetInfo, 1, ""), kStateCreated); break;
      case 4: EXPECT_EQ(send(kStart, -1, kGuest), 0); break;
      case 5: EXPECT_EQ(send(kGetInfo, -1, kGuest), kStateRunning); break;
      case 6: EXPECT_EQ(send(kDestroy, 1, ""), 0); break;
      case 7: EXPECT_EQ(send(kDisable, 0, ""), 0); break;
    }
    phase_ = (phase_ + 1) % 8;
  }
  bool guest_registered() const { return phase_ >= 2 && phase_ <= 6; }

  // One hostile message; it must change nothing.
  void hostile_step() {
    const uint32_t unknown_id = 1000 + static_cast<uint32_t>(rng_() % 1000);
    Bytes garbage = noise(rng_() % 1500);
    if (!garbage.empty()) garbage[0] = 'X';  // never a valid signature
    switch (rng_() % 12) {
      case 0: EXPECT_EQ(send(kEnable, 0, "", garbage), kRefused); break;
      case 1: EXPECT_EQ(send(kCreate, 0, "", garbage), kRefused); break;
      case 2: {  // announced far over the limit: refused unread
        RawConnection client(daemon_.socket_path());
        client.send(message_header(rng_() % 2 ? kEnable : kCreate, 0, "", 0, kConfigLimit + 1 + rng_() % 1000));
        EXPECT_EQ(client.read_ack(), kTooLarge);
        break;
      }
      case 3: send_and_leave(noise(1 + rng_() % 63)); break;  // header cut short
      case 4:  // body cut short
        send_and_leave(message_header(kEnable, 0, "", 0, 5000), noise(rng_() % 4000));
        break;
      case 5: EXPECT_EQ(send(kLoad, static_cast<int32_t>(unknown_id), "", noise(100), 0x40000000), kNotFound); break;
      case 6: EXPECT_EQ(send(kStart, -1, "nobody" + std::to_string(unknown_id)), kNotFound); break;
      case 7: EXPECT_EQ(send(kDestroy, static_cast<int32_t>(unknown_id), ""), kNotFound); break;
      case 8: EXPECT_EQ(send(8 + static_cast<uint32_t>(rng_() % 1000), static_cast<int32_t>(unknown_id), ""), kNotFound); break;
      case 9: EXPECT_EQ(send(kDebug, 0, "", noise(2 + rng_() % 10)), kRefused); break;
      case 10: send_and_leave({}); break;  // connects and says nothing
      case 11:
        if (guest_registered()) {
          if (rng_() % 2) {
            EXPECT_EQ(send(kCreate, 0, "", domain_config()), kNameTaken);
          } else {
            RawConnection client(daemon_.socket_path());
            client.send(message_header(kLoad, -1, kGuest, 0, SampleRegion{}.size + 1));
            EXPECT_EQ(client.read_ack(), kTooLarge);
          }
        } else {
          send_and_leave(message_header(kGetInfo, static_cast<int32_t>(unknown_id)));
        }
        break;
    }
  }

  // Every domain of the driver is registered under its id and its name with
  // the state the driver shows, and the registry holds no other guest.
  void expect_registry_matches_sysfs() {
    const auto domains = sysfs_domains(sandbox_);
    for (const auto& [id, entry] : domains) {
      EXPECT_EQ(send(kGetInfo, id, ""), state_code(entry.second)) << "domain " << id;
      if (id != 0) {
        EXPECT_EQ(send(kGetInfo, -1, entry.first), state_code(entry.second)) << entry.first;
      }
    }
    for (int32_t id = 0; id < 4; ++id) {
      if (!domains.count(id)) {
        EXPECT_EQ(send(kGetInfo, id, ""), kNotFound) << "domain " << id;
      }
    }
    EXPECT_EQ(domains.count(0), phase_ != 0 ? 1u : 0u);
    EXPECT_EQ(domains.count(1), guest_registered() ? 1u : 0u);
  }

  // The daemon's figures between two messages: an answered message first,
  // then the daemon back to the sockets it held before any client came
  // (it closes a connection after its pause).
  Usage settled_usage() {
    EXPECT_EQ(send(kGetInfo, 999, ""), kNotFound);
    EXPECT_TRUE(wait_until([&] { return sockets_of(daemon_.pid()) == idle_sockets_; }, 2000))
        << "the daemon still holds a client's connection";
    return usage_of(daemon_.pid());
  }

  Sandbox sandbox_;
  DaemonRunner daemon_{sandbox_};
  std::mt19937_64 rng_{14};
  int phase_ = 0;
  std::vector<std::string> idle_sockets_;
};

TEST_F(DaemonSoak, DescriptorsAndMemoryStayFlatAndTheRegistryMatchesSysfs) {
  const uint64_t total = message_count();
  const uint64_t every = std::max<uint64_t>(total / kSamples, 1);
  const uint64_t warm_up = std::max<uint64_t>(total / 10, 1);
  std::optional<Usage> baseline;
  Usage worst;
  for (uint64_t i = 1; i <= total && !HasFailure(); ++i) {
    if (rng_() % 3 == 0) valid_step();
    else hostile_step();
    if (i % every != 0 && i != warm_up) continue;
    expect_registry_matches_sysfs();
    const Usage now = settled_usage();
    if (i == warm_up) baseline = now;
    if (!baseline) continue;
    EXPECT_EQ(now.fds, baseline->fds) << "after " << i << " messages";
    worst.rss_kb = std::max(worst.rss_kb, now.rss_kb);
    worst.hwm_kb = std::max(worst.hwm_kb, now.hwm_kb);
  }
  ASSERT_TRUE(baseline);
  ASSERT_TRUE(daemon_.running());
  std::printf("soak: %llu messages; descriptors %zu; VmRSS %llu -> max %llu kB; VmHWM %llu -> %llu kB\n",
              static_cast<unsigned long long>(total), baseline->fds,
              static_cast<unsigned long long>(baseline->rss_kb), static_cast<unsigned long long>(worst.rss_kb),
              static_cast<unsigned long long>(baseline->hwm_kb), static_cast<unsigned long long>(worst.hwm_kb));
  if (sanitized(daemon_.pid())) {
    std::printf("soak: sanitizer build, memory figures not judged\n");
  } else {
    EXPECT_LE(worst.rss_kb, baseline->rss_kb + kMemorySlackKb);
    EXPECT_LE(worst.hwm_kb, baseline->hwm_kb + kMemorySlackKb);
  }

  // Back to off: the driver then shows no domain at all.
  while (phase_ != 0) valid_step();
  EXPECT_TRUE(sysfs_domains(sandbox_).empty());
  EXPECT_EQ(daemon_.err(), "");
}

}  // namespace
}  // namespace tarvex::test
