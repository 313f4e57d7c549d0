// The driver model, driven with raw requests and hand-built records as the
// daemon would issue them.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "devsim/src/testing/driver_bench.h"
#include "tests/support/process.h"

namespace tarvex::devsim::testing {
namespace {

// Reads one file of a domain's sysfs tree, which driver_ioctl republishes after every request;
// each file ends in a newline, so the expected texts carry "\n".
std::string sysfs(const test::Sandbox& s, const std::string& relative) {
  return test::read_text_file(s.path("sys/devices/tarvex/domains/" + relative));
}

// True when anything exists at `path`; used to prove that destroy and disable remove a domain's
// sysfs directory and its guest files.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Each case spoils one thing check_placement compares, as its description says, while the rest of
// the placement stays valid.
TEST_F(DriverTest, EnableChecksWhatTheHypervisorFindsInItsMemory) {
  struct Case {
    const char* what;
    Placement placement;
  } cases[] = {
      {"configuration one byte off N", {1, 0, "QLTARVEX"}},
      {"cpu_count not the online count", {0, 1, "QLTARVEX"}},
      {"firmware signature", {0, 0, "XLTARVEX"}},
  };
  for (const Case& c : cases) {
    // A refused enable leaves no root, because run_request restores the model from before the
    // handler on any negative result, so get_info on id 0 fails too.
    EXPECT_EQ(enable(system_config_, c.placement), -EINVAL) << c.what;
    EXPECT_EQ(by_id(kGetInfo, 0), -EINVAL) << c.what << ": no root after a refused enable";
    // The memory map made by enable() survives the refused enable (this unmap succeeding shows
    // it); without it, the next case's map request would get EBUSY from handle_mem_map.
    ASSERT_EQ(request_value(kMemUnmap, 0), 0);
  }
  ASSERT_EQ(enable(), 0);
  EXPECT_EQ(by_id(kGetInfo, 0), 0);
  EXPECT_EQ(sysfs(sandbox_, "0/name"), "root\n");
  EXPECT_EQ(sysfs(sandbox_, "0/state"), "running\n");
  EXPECT_EQ(sysfs(sandbox_, "0/cpus_assigned_list"), "0-7\n");
  // An empty list is written as a bare newline.
  EXPECT_EQ(sysfs(sandbox_, "0/cpus_failed_list"), "\n");
  // Mapped and enabled: a second enable is busy at its first step.
  EXPECT_EQ(enable(), -EBUSY);
}

TEST_F(DriverTest, GuestLifecycleMovesCpusAndMemory) {
  ASSERT_EQ(enable(), 0);
  Bytes config = test::domain_config();  // CPU 1, 16 MiB at 0x40000000
  ASSERT_EQ(create(config, 1), 0);
  // 0xFD is 0xFF with bit 1 cleared: the guest's config asks for CPU 1, so the root's first
  // cpu_set byte loses exactly that CPU.
  EXPECT_EQ(root_->bytes[40], 0xFD) << "the root's cpu_set written back without CPU 1";
  EXPECT_EQ(sysfs(sandbox_, "0/cpus_assigned_list"), "0,2-7\n");
  EXPECT_EQ(sysfs(sandbox_, "1/name"), "guest0\n");
  EXPECT_EQ(sysfs(sandbox_, "1/state"), "created\n");
  EXPECT_EQ(sysfs(sandbox_, "1/cpus_assigned_list"), "1\n");
  // get_info returns 2 for a guest that is created but not started, and 0 once it runs.
  EXPECT_EQ(by_id(kGetInfo, 1), 2);

  std::array<std::uint8_t, 512> cpu_set{};
  // kReadCpuInfo takes the address of a slot that holds the buffer's address, not the buffer's
  // address itself.
  std::uint64_t slot = reinterpret_cast<std::uint64_t>(cpu_set.data());
  ASSERT_EQ(request(kReadCpuInfo, &slot), 0);
  EXPECT_EQ(cpu_set[0], 0xFD);

  Bytes image = test::binary_image(5000, 3);
  ASSERT_EQ(load(1, image, 0x40001000), 0);
  EXPECT_EQ(sandbox_.read_guest(1, 0x40001000, image.size()),
            std::string(image.begin(), image.end()));
  // The region is 16 MiB from 0x40000000, so it ends at 0x41000000; a load ending exactly there is
  // accepted, while one running 1 byte further is refused in the next test.
  ASSERT_EQ(load(1, image, 0x41000000 - image.size()), 0) << "a load that ends at the region's end";

  ASSERT_EQ(by_id(kStart, 1), 0);
  EXPECT_EQ(by_id(kGetInfo, 1), 0);
  EXPECT_EQ(sysfs(sandbox_, "1/state"), "running\n");
  // Counters advance with each request while the domain runs.
  std::string total = sysfs(sandbox_, "1/statistics/vmexits_total");
  // Every successful request while the guest runs adds 5, 2, 1, 3, 1, 1, 1 and 1 to its eight
  // counters (14 in all), so the total differs between two reads.
  EXPECT_EQ(by_id(kGetInfo, 1), 0);
  EXPECT_NE(sysfs(sandbox_, "1/statistics/vmexits_total"), total);
  std::uint64_t sum = 0;
  for (const char* name : {"vmexits_virt_irq", "vmexits_virt_sgi", "vmexits_hypercall",
                           "vmexits_mmio", "vmexits_maintenance", "vmexits_management",
                           "vmexits_psci", "vmexits_smccc"})
    sum += std::stoull(sysfs(sandbox_, std::string("1/statistics/") + name));
  // The published total must equal the sum of the eight per-kind counters read just before.
  EXPECT_EQ(sysfs(sandbox_, "1/statistics/vmexits_total"), std::to_string(sum) + "\n");

  ASSERT_EQ(destroy(1), 0);
  EXPECT_EQ(root_->bytes[40], 0xFF) << "CPU 1 given back to the root";
  EXPECT_FALSE(exists(sandbox_.path("sys/devices/tarvex/domains/1")));
  EXPECT_FALSE(exists(sandbox_.path("devsim/guest/1")));
  EXPECT_EQ(sysfs(sandbox_, "0/cpus_assigned_list"), "0-7\n");

  std::uint64_t root_record = root_->address();
  // pci_remove takes the root record's address as a plain number; handle_pci_remove requires both
  // 32-bit words at that address to be 0.
  ASSERT_EQ(request_value(kPciRemove, root_record), 0);
  // Disable succeeds only now that the guest is gone, and it removes domain 0.
  ASSERT_EQ(request_value(kDisable, 0), 0);
  EXPECT_FALSE(exists(sandbox_.path("sys/devices/tarvex/domains/0")));
  ASSERT_EQ(request_value(kMemUnmap, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(sandbox_.path("dev/tarvex").c_str(), &st), 0);
  // Unmapping resizes the device file to 0 bytes, which its size shows.
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(DriverTest, RefusesWhatARealDriverWouldRefuse) {
  ASSERT_EQ(enable(), 0);
  Bytes guest = test::domain_config();
  ASSERT_EQ(create(guest, 1), 0);

  // Builds a guest config named "other" with CPU 2 (byte 0x04 is bit 2), then lets each case
  // change one option.
  auto config_with = [](auto change) {
    test::DomainOptions options;
    options.name = "other";
    options.cpu_set = {0x04};
    change(options);
    return test::domain_config(options);
  };
  Bytes same_cpu = config_with([](auto& o) { o.cpu_set = {0x02}; });
  Bytes no_cpu = config_with([](auto& o) { o.cpu_set = {0x00}; });
  // The second byte's bit 0 is CPU 8, outside the root's CPUs 0-7.
  Bytes foreign_cpu = config_with([](auto& o) { o.cpu_set = {0x00, 0x01}; });  // CPU 8
  Bytes bad_signature = config_with([](auto& o) { o.signature = "DOMAIX"; });
  Bytes fine = config_with([](auto&) {});
  Bytes truncated = fine;
  // Dropping the last byte makes the tables run past the configuration's length.
  truncated.pop_back();
  Bytes image = test::binary_image(64);
  std::uint32_t debug_value = 2;

  struct Case {
    const char* what;
    std::function<int()> issue;
    int expected;
  } cases[] = {
      {"CPU the root handed over already", [&] { return create(same_cpu, 2); }, -EINVAL},
      {"no CPU", [&] { return create(no_cpu, 2); }, -EINVAL},
      {"CPU the root never owned", [&] { return create(foreign_cpu, 2); }, -EINVAL},
      {"signature", [&] { return create(bad_signature, 2); }, -EINVAL},
      {"tables past config_len", [&] { return create(truncated, 2); }, -EINVAL},
      {"id 0", [&] { Bytes c = fine; return create(c, 0); }, -EINVAL},
      {"id in use", [&] { Bytes c = fine; return create(c, 1); }, -EINVAL},
      {"load below the region", [&] { return load(1, image, 0x3FFFFFFF); }, -EINVAL},
      {"load across the region's end", [&] { return load(1, image, 0x41000000 - 63); }, -EINVAL},
      {"load into an unknown domain", [&] { return load(7, image, 0x40000000); }, -EINVAL},
      {"load into the root", [&] { return load(0, image, 0x40000000); }, -EINVAL},
      {"start of an unknown domain", [&] { return by_id(kStart, 9); }, -EINVAL},
      {"get_info of an unknown domain", [&] { return by_id(kGetInfo, 9); }, -EINVAL},
      {"destroy of the root", [&] { return destroy(0); }, -EINVAL},
      {"disable with a guest", [&] { return request_value(kDisable, 0); }, -EBUSY},
      {"unmap while enabled", [&] { return request_value(kMemUnmap, 0); }, -EBUSY},
      {"pci_remove without a record", [&] { return request_value(kPciRemove, 0); }, -EINVAL},
      {"debug value 2", [&] { return request(kDebug, &debug_value); }, -EINVAL},
      {"null record address", [&] { return request(kGetInfo, nullptr); }, -EFAULT},
      {"unknown request", [&] { return request_value(0x00006B20, 0); }, -ENOTTY},
      {"wrong size bits", [&] { return by_id(0x40046B11, 1); }, -EINVAL},
  };
  // The cases run in order against one model; since a refused request leaves the state as it was,
  // no case can change the outcome of a later one.
  for (const Case& c : cases) EXPECT_EQ(c.issue(), c.expected) << c.what;

  // Nothing refused left a trace: only the root and the first guest exist,
  // and the root still lacks only CPU 1.
  EXPECT_EQ(sysfs(sandbox_, "0/cpus_assigned_list"), "0,2-7\n");
  EXPECT_FALSE(exists(sandbox_.path("sys/devices/tarvex/domains/2")));
  EXPECT_FALSE(exists(sandbox_.path("devsim/guest/2")));
  // A zero-length load is accepted even at address 0, outside the region; as the last request, it
  // is the journal's last entry.
  EXPECT_EQ(load(1, {}, 0), 0) << "an empty load is accepted anywhere";

  std::vector<test::JournalEntry> journal = sandbox_.journal();
  ASSERT_FALSE(journal.empty());
  // The unknown request is third from last: only the wrong-size-bits request and the empty load
  // follow it.
  const test::JournalEntry& unknown = journal[journal.size() - 3];
  EXPECT_EQ(unknown.request, "unknown");
  EXPECT_EQ(unknown.result, -1);
  EXPECT_EQ(unknown.errno_name, "ENOTTY");
  // The unknown number is journaled in lower-case hexadecimal without leading zeros.
  EXPECT_EQ(unknown.fields.at("cmd"), "0x6b20");
  const test::JournalEntry& empty_load = journal.back();
  EXPECT_EQ(empty_load.request, "tarvex_domain_load_info_ioctl");
  EXPECT_EQ(empty_load.result, 0);
  // errno_name(0) yields an empty name for a successful request.
  EXPECT_EQ(empty_load.errno_name, "");
  EXPECT_EQ(empty_load.fields.at("size"), "0");
}

TEST_F(DriverTest, DebugSwitchShowsInTheSandbox) {
  std::uint32_t on = 1, off = 0;
  ASSERT_EQ(request(kDebug, &on), 0);
  EXPECT_EQ(test::read_text_file(sandbox_.path("devsim/debug")), "on\n");
  ASSERT_EQ(request(kDebug, &off), 0);
  EXPECT_EQ(test::read_text_file(sandbox_.path("devsim/debug")), "off\n");
}

// Each request reloads the model from the sandbox, so another process sees
// (and counts toward) the same driver, as with a real device.
TEST_F(DriverTest, StateAndFaultCountsAreSharedAcrossProcesses) {
  ASSERT_EQ(enable(), 0);
  // "@2" counts calls across processes through the saved state, so exactly the second get_info,
  // wherever it runs, fails.
  sandbox_.set_faults("tarvex_domain_get_info_ioctl=EBUSY@2\n");
  EXPECT_EQ(by_id(kGetInfo, 0), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bytes config = test::domain_config();
    // The child's get_info is the second call overall, so it must get EBUSY, and its new guest
    // must be visible to the parent.
    bool ok = create(config, 1) == 0 && by_id(kGetInfo, 0) == -EBUSY;
    // _exit skips the atexit handlers and static destructors that belong to the parent's test run.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's create or its injected EBUSY";

  // The third call passes, because an "@n" fault matches only call n.
  EXPECT_EQ(by_id(kGetInfo, 0), 0) << "only the second call fails";
  EXPECT_EQ(by_id(kGetInfo, 1), 2) << "the child's guest exists here";
  std::vector<std::string> outcomes;
  for (const test::JournalEntry& entry : sandbox_.journal())
    if (entry.request == "tarvex_domain_get_info_ioctl") outcomes.push_back(entry.errno_name);
  // Four get_info entries in call order: this process, the child, then the two calls above.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "EBUSY", "", ""}));
}

// Requests from several threads are serialized by the sandbox lock: no
// call is lost from the counts or the journal.
TEST_F(DriverTest, ConcurrentRequestsAreEachCountedOnce) {
  ASSERT_EQ(enable(), 0);
  std::size_t before = sandbox_.journal().size();
  // 4 threads of 15 calls each make 60 requests.
  constexpr int kThreads = 4, kCalls = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < kCalls; ++i) EXPECT_EQ(by_id(kGetInfo, 0), 0);
    });
  for (auto& thread : threads) thread.join();
  // Each request adds exactly one journal line, so a lost or doubled request under contention
  // would change the count.
  EXPECT_EQ(sandbox_.journal().size(), before + kThreads * kCalls);
  // The root ran through the enable request and every one of them: 5 irq
  // exits per request.
  EXPECT_EQ(sysfs(sandbox_, "0/statistics/vmexits_virt_irq"),
            std::to_string(5 * (1 + kThreads * kCalls)) + "\n");
}

// The kernel maps whole pages of the running kernel's size (4, 16 or 64
// KiB on arm64): a mapping may run to the end of the memory's last page,
// and no further, whatever the memory's own size.
TEST_F(DriverTest, MappingRunsToTheEndOfTheMemorysLastPage) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Returns the errno of a failed mmap on the device, or 0 after unmapping a mapping that worked.
  auto map_error = [this](std::uint64_t length, std::uint64_t offset) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return errno;
    ::munmap(p, length);
    return 0;
  };
  // Before any memory-map request the model holds no memory, so driver_mmap_error refuses with
  // EINVAL.
  EXPECT_EQ(map_error(page, 0), EINVAL) << "no memory yet";
  // 1048676 bytes; 1 MiB is a multiple of every page size above, so the last page ends at 1 MiB
  // plus one page, e.g. 1052672 with 4 KiB pages.
  const std::uint64_t size = (1u << 20) + 100;  // 1 MiB and a part of a page
  Bytes config = system_config_;
  // Writes the size little-endian into bytes 28 to 35, the field handle_mem_map reads at
  // kMemSizeOffset.
  for (int i = 0; i < 8; ++i) config[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  ASSERT_EQ(request(kMemMap, config.data()), 0);
  struct Case {
    const char* what;
    std::uint64_t length, offset;
    int error;
  } cases[] = {
      {"the memory's own size", size, 0, 0},
      {"one byte", 1, 0, 0},
      {"to the end of its last page", (1u << 20) + page, 0, 0},
      {"one byte past its last page", (1u << 20) + page + 1, 0, EINVAL},
      {"a page at offset one page", page, page, EINVAL},
  };
  // Only a zero offset and a length within the rounded-up size are accepted.
  for (const Case& c : cases) EXPECT_EQ(map_error(c.length, c.offset), c.error) << c.what;
}

TEST_F(DriverTest, InjectedFaultChangesNothing) {
  // The fault comes from the environment, which active_faults reads before the sandbox file.
  setenv("TARVEX_SIM_FAULTS", "tarvex_enable_ioctl=EIO", 1);
  EXPECT_EQ(enable(), -EIO);
  unsetenv("TARVEX_SIM_FAULTS");
  // The injected error returns before the handler runs, so no root domain was made.
  EXPECT_EQ(by_id(kGetInfo, 0), -EINVAL);
  EXPECT_FALSE(exists(sandbox_.path("sys/devices/tarvex/domains/0")));

  // The memory map made by enable() was a separate, unfaulted request, so it must be undone before
  // the next enable.
  ASSERT_EQ(request_value(kMemUnmap, 0), 0);
  sandbox_.set_faults("mmap=ENOMEM");
  // The "mmap" pseudo request fails the device mapping inside enable(), which reports ENOMEM.
  EXPECT_EQ(enable(), -ENOMEM) << "the device's mmap fails";
}

}  // namespace
}  // namespace tarvex::devsim::testing
