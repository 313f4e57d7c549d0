// A daemon that ends without its shutdown (kill -9, a crash) loses no
// domain: the next daemon takes the registry from its state file, checks it
// against what the driver reports, and serves the earlier daemon's domains
// down to a Disable that leaves the driver as clean as it found it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/src/lib/unique_fd.h"
#include "tests/e2e/status_fixture.h"
#include "tests/support/daemon_runner.h"
#include "tests/support/raw_client.h"
#include "tests/support/registry_file_bytes.h"

namespace tarvex::test {
namespace {

constexpr char kStateFile[] = "run/tarvex/registry.state";
constexpr char kStatePath[] = "/run/tarvex/registry.state";
// The driver model's state with the hypervisor off, nothing mapped and no
// domain: devsim/state without its call counters.
constexpr char kCleanModel[] = "mapped 0 0\nenabled 0\nroot_pci 0\ndebug 0\n";

std::string registry_line(const std::string& text) { return "registry: " + text + "\n"; }

constexpr char kNotHandedBack[] =
    "tarvex: root PCI devices not handed back: no system configuration since restart\n";

// The root holds two PCI devices, so that handing them over shows.
Bytes system_config_with_pci() {
  SystemOptions options;
  options.root.pci_device_count = 2;
  return system_config(options);
}

class DaemonRestart : public StatusTest {
 protected:
  void SetUp() override {
    write_bytes(sandbox_.path("lib/firmware/tarvex.bin"), firmware_image());
    start_daemon();
  }

  void start_daemon() {
    std::string why;
    ASSERT_TRUE(server_.start(&why)) << why;
    out_seen_ = server_.out_without_audit().size();
  }

  // kill -9, then a new daemon; returns what the new one printed at start.
  std::string kill_and_restart() {
    server_.send_signal(SIGKILL);
    return restart_after_death();
  }

  // The daemon died by itself (an injected crash): start the next one.
  std::string restart_after_death() {
    EXPECT_TRUE(ended_with(server_.wait_exit(), -1));
    return restart();
  }

  // Starts a daemon; returns what it printed after its start line.
  std::string restart() {
    const std::size_t before = server_.out_without_audit().size();
    start_daemon();
    const std::string printed = server_.out_without_audit().substr(before);
    const std::string start_line = "tarvex_server start ...\n";
    EXPECT_EQ(printed.substr(0, start_line.size()), start_line);
    return printed.substr(std::min(start_line.size(), printed.size()));
  }

  std::optional<int32_t> send(uint32_t type, const Bytes& body = {}, int32_t id = 0,
                              const std::string& name = "") {
    return exchange(server_.socket_path(), message_header(type, id, name, 0, body.size()), body);
  }

  // Guest n takes CPU n and a host region of its own.
  static Bytes guest(const std::string& name, int n) {
    DomainOptions options;
    options.name = name;
    options.cpu_set = {static_cast<uint8_t>(1u << n)};
    options.regions[0].host_start += static_cast<uint64_t>(n) * options.regions[0].size;
    options.regions[0].guest_start += static_cast<uint64_t>(n) * options.regions[0].size;
    return domain_config(options);
  }

  // The model's state without the call counters.
  std::string model() const {
    std::string text = read_text_file(sandbox_.path("devsim/state")), kept;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t eol = text.find('\n', at);
      std::string line = text.substr(at, eol - at + 1);
      if (line.rfind("calls ", 0) != 0) kept += line;
      at = eol + 1;
    }
    return kept;
  }

  void expect_clean_driver() const {
    EXPECT_EQ(model(), kCleanModel);
    // devsim keeps the memory in the device file; the module's "mapped"
    // line says the same.
    if (!on_board()) {
      EXPECT_EQ(std::filesystem::file_size(sandbox_.path("dev/tarvex")), 0u) << "memory released";
    }
    EXPECT_TRUE(std::filesystem::is_empty(sandbox_.path("sys/devices/tarvex/domains")));
  }

  // Files made in the state directory while a state_file fault was set.
  std::size_t state_files_so_far() const { return sandbox_.calls("state_file"); }

  std::vector<std::string> requests_since(std::size_t from) const {
    std::vector<std::string> names = sandbox_.journal_requests();
    return std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(from), names.end());
  }

  DaemonRunner server_{sandbox_};
  std::size_t out_seen_ = 0;
};

TEST_F(DaemonRestart, KilledDaemonsDomainsAreStoppedThroughTheNext) {
  ASSERT_EQ(send(kEnable, system_config()), 0);
  ASSERT_EQ(send(kCreate, guest("vm1", 1)), 0);
  ASSERT_EQ(send(kCreate, guest("vm2", 2)), 0);
  ASSERT_EQ(send(kStart, {}, -1, "vm1"), 0);
  const std::size_t journal_before = sandbox_.journal().size();

  EXPECT_EQ(kill_and_restart(),
            registry_line(std::string("3 domains restored from ") + kStatePath));
  EXPECT_EQ(sandbox_.journal().size(), journal_before) << "nothing to resolve with the driver";

  const RunResult state = cli({"runningstate", "--name", "vm1"});
  EXPECT_EQ(after_parse_args(state), ack_line(0) + "domain running\n");
  EXPECT_EQ(sorted_table_rows(cli({"display"})).size(), 3u);

  // The first stop's Disable is refused while vm2 exists (16) and hands the
  // root's PCI devices back from the stored configuration; the second stop
  // takes the hypervisor down.
  const RunResult first = cli({"stop", "--name", "vm1"});
  EXPECT_EQ(first.exit_status, 1);
  EXPECT_NE(first.out.find("tarvex_disable_ioctl fail 16\n"), std::string::npos) << first.out;
  const RunResult second = cli({"stop", "--id", "2"});
  EXPECT_EQ(second.exit_status, 0) << second.out;
  EXPECT_EQ(requests_since(journal_before),
            (std::vector<std::string>{
                "tarvex_domain_get_info_ioctl", "tarvex_domain_load_info_ioctl",
                "tarvex_domain_destroy_info_ioctl", "tarvex_pci_remove_ioctl",
                "tarvex_disable_ioctl", "tarvex_pci_add_ioctl", "tarvex_domain_load_info_ioctl",
                "tarvex_domain_destroy_info_ioctl", "tarvex_pci_remove_ioctl",
                "tarvex_disable_ioctl", "tarvex_mem_unmap_ioctl"}));
  expect_clean_driver();
  EXPECT_EQ(after_parse_args(cli({"display"})), "");

  // What is left to remember: nothing, so a third daemon has nothing to say.
  EXPECT_EQ(kill_and_restart(), "");
  EXPECT_EQ(send(kEnable, system_config()), 0) << "the hypervisor can be enabled again";
}

// SIGINT ends the daemon alone: no driver request, the guest still runs,
// and the next daemon serves it down to a clean driver.
TEST_F(DaemonRestart, SigintLeavesTheGuestsRunningForTheNextDaemon) {
  ASSERT_EQ(send(kEnable, system_config()), 0);
  ASSERT_EQ(send(kCreate, guest("vm1", 1)), 0);
  ASSERT_EQ(send(kStart, {}, -1, "vm1"), 0);
  const std::size_t journal_before = sandbox_.journal().size();
  const std::string model_before = model();
  const std::size_t out_before = server_.out_without_audit().size();

  server_.send_signal(SIGINT);
  EXPECT_TRUE(ended_with(server_.wait_exit(2000), 0)) << "within 2 s";
  EXPECT_EQ(server_.out_without_audit().substr(out_before),
            "Received SIGINT, exiting without ending the guests: vm1 (id 1)\n");
  EXPECT_EQ(sandbox_.journal().size(), journal_before) << "no driver request";
  EXPECT_EQ(model(), model_before);
  EXPECT_EQ(read_text_file(sandbox_.path("sys/devices/tarvex/domains/1/state")).substr(0, 7),
            "running");

  EXPECT_EQ(restart(), registry_line(std::string("2 domains restored from ") + kStatePath));
  EXPECT_EQ(sandbox_.journal().size(), journal_before);
  EXPECT_EQ(after_parse_args(cli({"runningstate", "--name", "vm1"})), ack_line(0) + "domain running\n");
  EXPECT_EQ(cli({"stop", "--name", "vm1"}).exit_status, 0);
  expect_clean_driver();

  // With no guest the line says so, and the next daemon has nothing to do.
  const std::size_t out_end = server_.out_without_audit().size();
  server_.send_signal(SIGINT);
  EXPECT_TRUE(ended_with(server_.wait_exit(2000), 0));
  EXPECT_EQ(server_.out_without_audit().substr(out_end), "Received SIGINT, exiting without ending the guests: none\n");
  EXPECT_EQ(restart(), "");
}

// One run of two guests: enable, start vm1 and vm2, stop vm1 with tarvex_cli
// (its Disable is refused while vm2 runs, and the root's PCI devices go back
// to the hypervisor), stop vm2. What the board and the client saw.
struct TwoGuestRun {
  std::vector<std::string> models;    // the driver after each step
  std::vector<std::string> requests;  // "<request> <errno>" in order
  std::vector<std::string> stops;     // each stop's exit status and output
  std::string daemon_out;             // every daemon's output, start lines aside
};

class TwoGuests : public DaemonRestart {
 protected:
  // Restarts the daemon after step `restart_after` (none: never) by
  // `signal`.
  TwoGuestRun run(std::optional<std::size_t> restart_after, int signal) {
    TwoGuestRun r;
    const std::size_t journal_from = sandbox_.journal().size();
    auto stop = [&](const char* name) {
      const RunResult stopped = cli({"stop", "--name", name});
      r.stops.push_back(std::to_string(stopped.exit_status) + " " + after_parse_args(stopped));
    };
    const std::vector<std::function<void()>> steps = {
        [&] { EXPECT_EQ(send(kEnable, system_config_with_pci()), 0); },
        [&] { EXPECT_EQ(send(kCreate, guest("vm1", 1)), 0); },
        [&] { EXPECT_EQ(send(kStart, {}, -1, "vm1"), 0); },
        [&] { EXPECT_EQ(send(kCreate, guest("vm2", 2)), 0); },
        [&] { EXPECT_EQ(send(kStart, {}, -1, "vm2"), 0); },
        [&] { stop("vm1"); },
        [&] { stop("vm2"); },
    };
    // What the restart itself prints is not part of the run.
    std::size_t seen = server_.out_without_audit().size();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      steps[i]();
      r.models.push_back(model());
      if (restart_after != i) continue;
      r.daemon_out += server_.out_without_audit().substr(seen);
      server_.send_signal(signal);
      EXPECT_TRUE(ended_with(server_.wait_exit(), signal == SIGINT ? 0 : -1));
      restart();
      seen = server_.out_without_audit().size();
    }
    r.daemon_out += server_.out_without_audit().substr(seen);
    const std::vector<JournalEntry> journal = sandbox_.journal();
    for (std::size_t i = journal_from; i < journal.size(); ++i)
      r.requests.push_back(journal[i].request + " " + journal[i].errno_name);
    return r;
  }
};

// A restart at any point of the run, by SIGINT or kill -9, leaves the board,
// the driver's requests, the clients' outputs and the daemon's lines as the
// run without a restart does: the restarted daemon hands the root's PCI
// devices back from the configuration its state file kept.
TEST_F(TwoGuests, RestartAnywhereEndsAsWithoutOne) {
  const TwoGuestRun reference = run(std::nullopt, 0);
  ASSERT_EQ(reference.models.size(), 7u);
  // After the first stop vm2 runs and the hypervisor holds the root's
  // devices again; after the second the driver is clean.
  EXPECT_NE(reference.models[5].find("enabled 1\nroot_pci 1\n"), std::string::npos)
      << reference.models[5];
  EXPECT_NE(reference.models[5].find("domain 2 "), std::string::npos) << reference.models[5];
  EXPECT_EQ(reference.models[6], kCleanModel);
  EXPECT_EQ(reference.daemon_out.find(kNotHandedBack), std::string::npos);
  EXPECT_EQ(reference.stops[0].substr(0, 2), "1 ") << "the Disable is refused while vm2 runs";
  EXPECT_EQ(reference.stops[1].substr(0, 2), "0 ");

  struct Case {
    std::size_t restart_after;
    int signal;
  } cases[] = {
      {4, SIGINT},   // both guests running, before the first stop
      {5, SIGINT},   // between the two stops
      {2, SIGKILL},  // vm1 running, vm2 not yet created
      {0, SIGKILL},  // enabled, no guest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("restart after step " + std::to_string(c.restart_after) + " by signal " +
                 std::to_string(c.signal));
    const TwoGuestRun restarted = run(c.restart_after, c.signal);
    EXPECT_EQ(restarted.models, reference.models);
    EXPECT_EQ(restarted.requests, reference.requests);
    EXPECT_EQ(restarted.stops, reference.stops);
    EXPECT_EQ(restarted.daemon_out, reference.daemon_out);
    expect_clean_driver();
  }
}

// The file of a daemon before the system configuration was kept: it is
// still read, and the root's devices stay with the root as they did then.
TEST_F(TwoGuests, Version1StateFileIsReadAndTheRootsDevicesStayWithTheRoot) {
  ASSERT_EQ(send(kEnable, system_config_with_pci()), 0);
  for (const auto& [name, n] : {std::pair{"vm1", 1}, std::pair{"vm2", 2}}) {
    ASSERT_EQ(send(kCreate, guest(name, n)), 0);
    ASSERT_EQ(send(kStart, {}, -1, name), 0);
  }
  server_.send_signal(SIGINT);
  ASSERT_TRUE(ended_with(server_.wait_exit(), 0));
  const std::string current = read_text_file(sandbox_.path(kStateFile));
  const Bytes old = registry_as_version_1(Bytes(current.begin(), current.end()));
  write_file(sandbox_.path(kStateFile), std::string(old.begin(), old.end()));

  EXPECT_EQ(restart(), registry_line(std::string("3 domains restored from ") + kStatePath));
  const std::size_t out_before = server_.out_without_audit().size();
  const std::size_t journal_before = sandbox_.journal().size();
  EXPECT_EQ(cli({"stop", "--name", "vm1"}).exit_status, 1);
  EXPECT_NE(server_.out_without_audit().find(kNotHandedBack, out_before), std::string::npos);
  EXPECT_EQ(requests_since(journal_before),
            (std::vector<std::string>{"tarvex_domain_load_info_ioctl",
                                      "tarvex_domain_destroy_info_ioctl", "tarvex_pci_remove_ioctl",
                                      "tarvex_disable_ioctl"}));
  EXPECT_NE(model().find("enabled 1\nroot_pci 0\n"), std::string::npos) << model();
  EXPECT_EQ(read_text_file(sandbox_.path("sys/devices/tarvex/domains/2/state")).substr(0, 7),
            "running");
  EXPECT_EQ(cli({"stop", "--name", "vm2"}).exit_status, 0);
  expect_clean_driver();
}

// A full state directory (devsim refuses every file made in it, or only the
// n-th): a Create that cannot be recorded first is refused before the
// driver; one recorded first but not after is answered 0, and neither a
// retry nor a kill -9 loses its domain. The reason is logged once per
// failing streak.
TEST_F(DaemonRestart, FullStateDirectoryRefusesOrRetriesAndLosesNothing) {
  TARVEX_NEEDS_DEVSIM("faults on the files of the state directory");
  const std::string not_saved = registry_line(std::string("state not saved: open ") + kStatePath +
                                              ".tmp: No space left on device (os error 28)");
  const std::string saved_again = registry_line("state saved again");
  const std::string create_line = "server: handle_connection msg_type: 2\n";

  struct Case {
    const char* what;
    bool space_back_before_kill;
    std::string restart_lines;
  } cases[] = {
      {"killed while full", false,
       registry_line(std::string("1 domains restored from ") + kStatePath) +
           registry_line("domain 1 adopted from the driver")},
      {"space back, then killed", true,
       registry_line(std::string("2 domains restored from ") + kStatePath)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send(kEnable, system_config()), 0);
    std::size_t out_at = server_.out_without_audit().size();

    sandbox_.set_faults("state_file=ENOSPC");
    const std::size_t journal_before = sandbox_.journal().size();
    EXPECT_EQ(send(kCreate, guest("vm1", 1)), -5);
    EXPECT_EQ(send(kCreate, guest("vm1", 1)), -5);
    EXPECT_EQ(sandbox_.journal().size(), journal_before) << "the driver is untouched";
    EXPECT_EQ(server_.out_without_audit().substr(out_at), create_line + not_saved + create_line);

    // Room for the in-flight mark and the answered file, not for the
    // registry with the new domain: the third file from here fails.
    sandbox_.set_faults("state_file=ENOSPC@" + std::to_string(state_files_so_far() + 3));
    out_at = server_.out_without_audit().size();
    EXPECT_EQ(send(kCreate, guest("vm1", 1)), 0);
    EXPECT_EQ(server_.out_without_audit().substr(out_at), create_line + saved_again + not_saved);
    if (c.space_back_before_kill) {
      sandbox_.set_faults("");
      out_at = server_.out_without_audit().size();
      EXPECT_EQ(send(kGetInfo, {}, 1), 2) << "created";
      EXPECT_EQ(server_.out_without_audit().substr(out_at),
                "server: handle_connection msg_type: 7\n" + saved_again);
    }

    sandbox_.set_faults("");
    EXPECT_EQ(kill_and_restart(), c.restart_lines);
    EXPECT_EQ(send(kGetInfo, {}, 1), 2) << "vm1 is still served";
    EXPECT_EQ(send(kDestroy, {}, 1), 0);
    EXPECT_EQ(send(kDisable), 0);
    expect_clean_driver();
  }
}

// A Disable through the new daemon releases the mapping the old one made.
TEST_F(DaemonRestart, DisableReleasesTheEarlierDaemonsMapping) {
  ASSERT_EQ(send(kEnable, system_config()), 0);
  const std::size_t journal_before = sandbox_.journal().size();
  kill_and_restart();
  EXPECT_EQ(send(kDisable), 0);
  EXPECT_EQ(requests_since(journal_before),
            (std::vector<std::string>{"tarvex_pci_remove_ioctl", "tarvex_disable_ioctl",
                                      "tarvex_mem_unmap_ioctl"}));
  expect_clean_driver();
}

// Each rewrite puts a new file in place, so the inode tells whether a
// message wrote it: only a change of the registry does, and a Create.
TEST_F(DaemonRestart, MessagesThatChangeNothingLeaveTheStateFileAlone) {
  ASSERT_EQ(send(kEnable, system_config()), 0);
  ASSERT_EQ(send(kCreate, guest("vm1", 1)), 0);
  auto inode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(sandbox_.path(kStateFile).c_str(), &st), 0);
    return st.st_ino;
  };
  // The file as it stands, kept open: its inode cannot be freed and its
  // number handed to the next file, so a rewrite always shows a new number.
  std::vector<UniqueFd> kept;
  auto keep = [&] {
    kept.emplace_back(::open(sandbox_.path(kStateFile).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(kept.back().valid());
    return inode();
  };
  const auto written = keep();
  EXPECT_EQ(send(kDestroy, {}, 7), -2);
  EXPECT_EQ(send(kStart, {}, -1, "vm1"), 0);
  EXPECT_EQ(send(kGetInfo, {}, 1), 0);
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(send(kDestroy, {}, 1), 0);
  EXPECT_NE(inode(), written);
  // A Create records itself in flight before it runs, refused or not.
  const auto destroyed = keep();
  EXPECT_EQ(send(kCreate, Bytes(10, 0)), -22);
  EXPECT_NE(inode(), destroyed);
  EXPECT_EQ(kill_and_restart(), registry_line(std::string("1 domains restored from ") + kStatePath));
}

// Damaged files are set aside; the domains the driver reports are still
// reached, through records made of their ids and names.
TEST_F(DaemonRestart, DamagedStateFileIsSetAsideAndTheDriversDomainsAdopted) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
    const char* reason;
  } cases[] = {
      {"garbage", [](const std::string&) { return std::string(300, 'x'); }, "bad magic"},
      {"truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); },
       "bad checksum"},
      {"empty", [](const std::string&) { return std::string(); }, "too short (0 bytes)"},
      {"system configuration with another signature, resealed",
       [](const std::string& good) {
         Bytes bytes(good.begin(), good.end());
         const std::size_t at = good.find("JHSYST");
         EXPECT_NE(at, std::string::npos);
         bytes.at(at + 5) = 'X';
         reseal_registry(bytes);
         return std::string(bytes.begin(), bytes.end());
       },
       "entry 0: not a whole system configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send(kEnable, system_config()), 0);
    ASSERT_EQ(send(kCreate, guest("vm1", 1)), 0);
    ASSERT_EQ(send(kStart, {}, -1, "vm1"), 0);
    server_.send_signal(SIGKILL);
    ASSERT_TRUE(ended_with(server_.wait_exit(), -1));
    const std::string damaged = c.damage(read_text_file(sandbox_.path(kStateFile)));
    write_file(sandbox_.path(kStateFile), damaged);

    EXPECT_EQ(restart(),
              registry_line(std::string("state file damaged (") + c.reason +
                            "), set aside as " + kStatePath + ".bad") +
                  registry_line("domain 0 adopted from the driver") +
                  registry_line("domain 1 adopted from the driver"));
    EXPECT_EQ(read_text_file(sandbox_.path(std::string(kStateFile) + ".bad")), damaged);

    EXPECT_EQ(after_parse_args(cli({"runningstate", "--id", "1"})), ack_line(0) + "domain running\n");
    EXPECT_EQ(cli({"stop", "--name", "vm1"}).exit_status, 0);
    expect_clean_driver();
  }
}

// After a reboot the driver holds nothing; a file of the earlier boot is
// set aside without a request to the driver.
TEST_F(DaemonRestart, StateFileOfAnotherBootIsSetAside) {
  TARVEX_NEEDS_DEVSIM("a rewritten boot id and a driver emptied by hand");
  ASSERT_EQ(send(kEnable, system_config()), 0);
  ASSERT_EQ(send(kCreate, guest("vm1", 1)), 0);
  server_.send_signal(SIGKILL);
  ASSERT_TRUE(ended_with(server_.wait_exit(), -1));
  // The reboot: a new boot id and a freshly loaded driver.
  write_file(sandbox_.path(Sandbox::kBootIdFile), "0f0e0d0c-0000-4000-8000-000000000001\n");
  std::filesystem::remove(sandbox_.path("devsim/state"));
  std::filesystem::remove_all(sandbox_.path("sys/devices/tarvex/domains"));
  std::filesystem::create_directories(sandbox_.path("sys/devices/tarvex/domains"));
  std::filesystem::resize_file(sandbox_.path("dev/tarvex"), 0);
  const std::size_t journal_before = sandbox_.journal().size();

  EXPECT_EQ(restart(),
            registry_line(std::string("state file from another boot, set aside as ") + kStatePath +
                          ".stale"));
  EXPECT_EQ(sandbox_.journal().size(), journal_before);
  EXPECT_TRUE(std::filesystem::exists(sandbox_.path(std::string(kStateFile) + ".stale")));
  EXPECT_EQ(send(kEnable, system_config()), 0);
  EXPECT_EQ(send(kCreate, guest("vm1", 1)), 0) << "vm1 is not remembered";
}

// The daemon dies right after a driver request succeeded, before the state
// write and the acknowledgement; the next daemon resolves what is left and
// the client's next step works.
TEST_F(DaemonRestart, CrashBetweenTheRequestAndTheStateWriteIsResolved) {
  struct Case {
    const char* fault;
    bool guest_first;  // a guest vm1 exists before the fatal message
    uint32_t type;     // the message the daemon dies in
    std::string lines;
    std::vector<std::string> requests;  // issued by the next daemon at start
    uint32_t next_type;                 // then this message answers 0
  } cases[] = {
      {"tarvex_domain_create_info_ioctl=KILL", false, kCreate,
       registry_line(std::string("1 domains restored from ") + kStatePath) +
           registry_line("domain 1 was never acknowledged, destroyed"),
       {"tarvex_domain_destroy_info_ioctl"}, kCreate},
      {"tarvex_domain_destroy_info_ioctl=KILL", true, kDestroy,
       registry_line(std::string("1 domains restored from ") + kStatePath) +
           registry_line("domain 1 is gone from the driver, dropped"),
       {}, kDisable},
      {"tarvex_mem_map_ioctl=KILL", false, kEnable,
       registry_line("hypervisor is off: releasing the memory mapping left behind"),
       {"tarvex_mem_unmap_ioctl"}, kEnable},
      {"tarvex_enable_ioctl=KILL", false, kEnable,
       registry_line("domain 0 adopted from the driver"), {}, kDisable},
      {"tarvex_disable_ioctl=KILL", false, kDisable,
       registry_line(std::string("0 domains restored from ") + kStatePath) +
           registry_line("domain 0 is gone from the driver, dropped") +
           registry_line("hypervisor is off: releasing the memory mapping left behind"),
       {"tarvex_mem_unmap_ioctl"}, kEnable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    sandbox_.set_faults("");
    if (c.type != kEnable) {
      ASSERT_EQ(send(kEnable, system_config()), 0);
    }
    if (c.guest_first) {
      ASSERT_EQ(send(kCreate, guest("vm1", 1)), 0);
    }
    sandbox_.set_faults(c.fault);
    const Bytes body = c.type == kEnable ? system_config() : c.type == kCreate ? guest("vm1", 1) : Bytes{};
    EXPECT_EQ(send(c.type, body, -1, "vm1"), std::nullopt) << "no acknowledgement";
    sandbox_.set_faults("");
    const std::size_t journal_before = sandbox_.journal().size();

    EXPECT_EQ(restart_after_death(), c.lines);
    EXPECT_EQ(requests_since(journal_before), c.requests);
    const Bytes next = c.next_type == kEnable ? system_config() : c.next_type == kCreate ? guest("vm1", 1) : Bytes{};
    EXPECT_EQ(send(c.next_type, next, -1, "vm1"), 0);

    // Back to a clean driver for the next case.
    if (c.next_type == kCreate) {
      ASSERT_EQ(send(kDestroy, {}, -1, "vm1"), 0);
    }
    if (c.next_type != kDisable) {
      ASSERT_EQ(send(kDisable), 0);
    }
    expect_clean_driver();
  }
}

}  // namespace
}  // namespace tarvex::test
