// The guest-domain operations against the simulated driver: ids, lookups,
// the refusals of every operation and what they leave registered, loads
// landing in guest memory, and the shutdown's destroy-all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/module_dir/domain_flags.h"
#include "tests/support/device_fixture.h"

namespace tarvex {
namespace {

using Requests = std::vector<std::string>;

class DomainTest : public DeviceTest {
 protected:
  // Every test starts with Enable already through, so the root domain holds id 0 and the first
  // guest created gets id 1.
  void SetUp() override { ASSERT_EQ(enable().result, 0); }

  // Ids come in the registry's list order, not sorted, so tests can check which ids exist and
  // where a reused id landed in the list.
  std::vector<uint32_t> registered_ids() const {
    std::vector<uint32_t> ids;
    for (const auto& d : registry().domains()) ids.push_back(d->record.id);
    return ids;
  }
  // The requests journaled after Enable's three.
  Requests requests_after_enable() const {
    Requests all = sandbox_.journal_requests();
    // The min keeps the start inside the journal when it holds fewer than three requests: with two
    // entries the result is empty instead of starting past the end.
    return Requests(all.begin() + std::min<std::ptrdiff_t>(3, all.size()), all.end());
  }
};

// Trace: the root holds 0, A gets 1 and B gets 2; destroying A frees 1; C takes the smallest free
// id, 1, but is appended at the list's end; D gets 3. List order is therefore 0, 2, 1, 3.
TEST_F(DomainTest, IdsAreReusedSmallestFirst) {
  EXPECT_EQ(create("A", 0x02).result, 0);
  EXPECT_EQ(create("B", 0x04).result, 0);
  EXPECT_EQ(call([] { return tarvex_user_domain_destroy(by_name("A")); }).result, 0);
  EXPECT_EQ(create("C", 0x02).result, 0);
  EXPECT_EQ(create("D", 0x08).result, 0);
  EXPECT_EQ(registered_ids(), (std::vector<uint32_t>{0, 2, 1, 3}));
  EXPECT_EQ(registry().find_domain(by_name("C"))->record.id, 1u);
}

// Setting bit 31 also sets bit 30 (0x80000001 becomes 0xC0000001); bit 30 alone and the low bits
// pass unchanged.
TEST(DomainFlagsTest, Bit31BringsBit30) {
  EXPECT_EQ(driver_domain_flags(0x80000001u), 0xC0000001u);
  EXPECT_EQ(driver_domain_flags(0x40000000u), 0x40000000u);
  EXPECT_EQ(driver_domain_flags(0x0000FFFFu), 0x0000FFFFu);
}

// Each body here is refused by the daemon before any driver request, so only "taken" (id 1) is
// ever registered.
TEST_F(DomainTest, CreateRefusals) {
  ASSERT_EQ(create("taken", 0x02).result, 0);
  // A valid body on CPU set 0x04, apart from taken's 0x02, so each case's mutation alone decides
  // the refusal.
  const test::Bytes good = [] {
    test::DomainOptions o;
    o.name = "fresh";
    o.cpu_set = {0x04};
    return test::domain_config(o);
  }();
  // Each case starts from its own copy of the same valid body.
  auto mutated = [&](auto change) {
    test::Bytes b = good;
    change(b);
    return b;
  };
  // The name field is 32 bytes from byte 8, and the fixed part needs 132 bytes. In "huge count",
  // the table need (the body less one 32-byte entry, plus 32 bytes per counted entry) is worked
  // out in 64 bits, so 0xFFFFFFFF entries are not wrapped back to a small size. "Same name" zeroes
  // byte 13 before copying "taken", ending the name after five bytes.
  struct Case {
    const char* what;
    test::Bytes body;
    int32_t result;
    std::string line;
  } cases[] = {
      {"signature", mutated([](auto& b) { b[0] = 'd'; }), -22, "domain signature not match\n"},
      {"shorter than a signature", prefix(good, 3), -22, "domain signature not match\n"},
      {"same name", mutated([](auto& b) { b[8 + 5] = 0, std::copy_n("taken", 5, b.begin() + 8); }), -17,
       "already has this domain\n"},
      {"short fixed part", prefix(good, 131), -22,
       "domain configuration too short (131 bytes, its fixed part needs 132)\n"},
      {"tables cut short", prefix(good, good.size() - 1), -22,
       "domain configuration shorter than its tables (" + std::to_string(good.size() - 1) +
           " bytes, they need " + std::to_string(good.size()) + ")\n"},
      {"huge count", mutated([](auto& b) { store_le<uint32_t>(b, 52, 0xFFFFFFFF); }), -22,
       "domain configuration shorter than its tables (" + std::to_string(good.size()) +
           " bytes, they need " + std::to_string(good.size() - 32 + 32 * 0xFFFFFFFFull) + ")\n"},
      // Names the registry could not find again, or that would reach a
      // terminal as commands: one line, the name escaped.
      {"name fills the field", mutated([](auto& b) { std::fill_n(b.begin() + 8, 32, 'n'); }), -22,
       "domain name \"" + std::string(32, 'n') +
           "\" refused: it fills all 32 bytes of the name field, leaving no terminating zero byte\n"},
      {"byte after the end", mutated([](auto& b) { b[8 + 31] = 'x'; }), -22,
       "domain name \"fresh\" refused: it is followed by a non-zero byte after its terminating "
       "zero byte (byte 31 of the name field)\n"},
      {"not UTF-8", mutated([](auto& b) { b[8 + 2] = 0xFF; }), -22,
       "domain name \"fr\\xFFsh\" refused: it is not valid UTF-8 (byte 2 of the name field)\n"},
      {"escape sequence", mutated([](auto& b) { std::copy_n("\x1b[2J", 4, b.begin() + 8); }), -22,
       "domain name \"\\u{1b}[2Jh\" refused: it holds a control character (byte 0 of the name "
       "field)\n"},
      {"line break", mutated([](auto& b) { b[8 + 1] = '\n'; }), -22,
       "domain name \"f\\nesh\" refused: it holds a control character (byte 1 of the name "
       "field)\n"},
  };
  // The journal size taken before the cases; a refusal that reached the driver would grow it.
  const size_t journaled = sandbox_.journal().size();
  for (Case& c : cases) {
    Answer a = call([&] { return tarvex_user_domain_create(c.body); });
    EXPECT_EQ(a.result, c.result) << c.what;
    EXPECT_EQ(a.out, c.line) << c.what;
  }
  EXPECT_EQ(sandbox_.journal().size(), journaled);  // no driver request at all
  // The refused bodies add nothing: taken is still the only guest.
  EXPECT_EQ(registered_ids(), (std::vector<uint32_t>{0, 1}));
}

// A create the driver refuses answers the positive errno and is undone: no id 1, no
// "1_memory_regions" key, and the driver model exactly as before.
TEST_F(DomainTest, RefusedDriverRequestsLeaveNothingBehind) {
  struct Case {
    const char* faults;
    int32_t result;
    std::string line;
  } cases[] = {
      {"tarvex_domain_create_info_ioctl=EBUSY", 16, "tarvex_domain_create_info_ioctl busy\n"},
      {"tarvex_domain_create_info_ioctl=EINVAL", 22,
       "tarvex_domain_create_info_ioctl fail: EINVAL: Invalid argument\n"},
      {"tarvex_domain_read_cpu_info_ioctl=EFAULT", 14,
       "tarvex_domain_read_cpu_info_ioctl fail: EFAULT: Bad address\n"},
      {"tarvex_domain_read_cpu_info_ioctl=ENOMEM", 12,
       "tarvex_domain_read_cpu_info_ioctl fail: ENOMEM: Cannot allocate memory\n"},
  };
  // The driver model after Enable; each refused create must return it to exactly this state.
  const std::string driver_before = sandbox_.model_state();
  for (const Case& c : cases) {
    sandbox_.set_faults(c.faults);
    Answer a = create("G", 0x02);
    EXPECT_EQ(a.result, c.result) << c.faults;
    EXPECT_EQ(a.out, c.line) << c.faults;
    EXPECT_EQ(registered_ids(), (std::vector<uint32_t>{0})) << c.faults;
    EXPECT_FALSE(registry().hashmap().contains("1_memory_regions")) << c.faults;
    // The driver has no domain 1 either, and the root its CPU back.
    EXPECT_EQ(sandbox_.model_state(), driver_before) << c.faults;
  }
  // The last case fails after the driver made the domain, so its rollback's destroy request is the
  // last one journaled.
  EXPECT_EQ(requests_after_enable().back(), "tarvex_domain_destroy_info_ioctl");
  sandbox_.set_faults("");
  // With the faults cleared, id 1 is free again and the same create goes through.
  EXPECT_EQ(create("G", 0x02).result, 0);
  EXPECT_EQ(registered_ids(), (std::vector<uint32_t>{0, 1}));
}

// When the driver refuses to destroy the half-created domain too, it stays
// registered, so that Destroy can still reach it.
TEST_F(DomainTest, HalfCreatedDomainTheDriverKeepsStaysRegistered) {
  // "@1" limits the destroy refusal to the first destroy request, the rollback's; the later
  // explicit Destroy is not refused.
  sandbox_.set_faults("tarvex_domain_read_cpu_info_ioctl=EINVAL,tarvex_domain_destroy_info_ioctl=EBUSY@1");
  Answer a = create("G", 0x02);
  // The answer is the read request's errno; the refused rollback only adds its busy line.
  EXPECT_EQ(a.result, 22);
  EXPECT_EQ(a.out,
            "tarvex_domain_read_cpu_info_ioctl fail: EINVAL: Invalid argument\n"
            "tarvex_domain_destroy_info_ioctl busy\n");
  EXPECT_EQ(registered_ids(), (std::vector<uint32_t>{0, 1}));
  // The kept registration is what lets this Destroy find "G" and reach the driver again.
  EXPECT_EQ(call([] { return tarvex_user_domain_destroy(by_name("G")); }).result, 0);
  EXPECT_EQ(registered_ids(), (std::vector<uint32_t>{0}));
  // With the guest gone, Disable is not refused.
  EXPECT_EQ(call(tarvex_disable).result, 0);
}

// The longest name that fits is registered whole: found by name, and a
// second one of that name is a duplicate.
TEST_F(DomainTest, ThirtyOneByteNameIsFoundAndNeverTwice) {
  // 31 bytes plus the terminating zero fill the 32-byte field exactly, the longest accepted,
  // against the 32-byte name refused in CreateRefusals.
  const std::string name(31, 'z');
  EXPECT_EQ(create(name, 0x02).result, 0);
  EXPECT_EQ(create(name, 0x04).result, -17);
  // Being found by name shows the whole 31-byte name was stored.
  EXPECT_EQ(call([&] { return tarvex_user_domain_start(by_name(name)); }).result, 0);
}

// Get-info answers 2 for a created, unstarted domain and -2 for one not found. A query with an id
// is matched by id alone: id 2 with the name "one" finds "two", and id 5 with "one" finds nothing.
TEST_F(DomainTest, LookupsByIdAndName) {
  ASSERT_EQ(create("one", 0x02).result, 0);
  ASSERT_EQ(create("two", 0x04).result, 0);
  struct Case {
    DomainQuery query;
    int32_t result;
  } cases[] = {
      {by_id(2), 0},
      {{2, test::name_field("one")}, 0},  // the id decides
      {by_name("one"), 0},
      {{5, test::name_field("one")}, -2},
      {by_name("three"), -2},
  };
  // A found case must answer 2 because neither domain was started.
  for (const Case& c : cases) EXPECT_EQ(call([&] { return tarvex_user_domain_get_info(c.query); }).result,
                                        c.result == 0 ? 2 : -2);
}

// With the device gone, an unknown domain must be answered -2 with its operation's line before any
// open, since a failed open ends the daemon.
TEST_F(DomainTest, NotFoundAnswersWithoutOpeningTheDevice) {
  sandbox_.remove_device();  // an open would end the daemon
  const DomainQuery q = by_name("ghost");
  struct Case {
    std::function<int32_t()> operation;
    std::string line;
  } cases[] = {
      {[&] {
         test::Bytes image = test::binary_image(16);
         return tarvex_user_domain_load(q, 0x40000000, image);
       },
       "load image: can't find domain!!\n"},
      {[&] { return tarvex_user_domain_start(q); }, "start: can't find domain!!\n"},
      {[&] { return tarvex_user_domain_get_info(q); }, "get info: can't find domain!!\n"},
      {[&] { return tarvex_user_domain_destroy(by_id(7)); }, "destroy: can't find domain!!\n"},
  };
  for (const Case& c : cases) {
    Answer a = call(c.operation);
    EXPECT_EQ(a.result, -2);
    EXPECT_EQ(a.out, c.line);
  }
  // An unknown domain has no memory size either.
  EXPECT_EQ(domain_memory_size(q), std::nullopt);
}

// Each operation that needs the driver, including start of the existing id 1, ends the daemon with
// status 1 and the open error once the device is gone.
TEST_F(DomainTest, MissingDeviceEndsTheDaemon) {
  ASSERT_EQ(create("g", 0x02).result, 0);
  sandbox_.remove_device();
  for (auto operation : std::vector<std::function<int32_t()>>{
           [] {
             test::Bytes config = test::domain_config();
             return tarvex_user_domain_create(config);
           },
           [] { return tarvex_user_domain_start(by_id(1)); },
           [] { return tarvex_debug(1); },
           [] { return tarvex_disable(); },
       }) {
    ExitRequest exit = expect_exit(operation);
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(exit.text, "open /dev/tarvex fail, No such file or directory (os error 2)\n");
  }
}

// Every path closes the descriptors it opened, also when it ends the daemon.
TEST_F(DomainTest, NoDescriptorOutlivesAnOperation) {
  // The directory iterator holds a descriptor of its own while counting, the same in both counts,
  // so they still compare.
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = open_fds();
  create("g", 0x02);
  create("g", 0x02);  // refused as a duplicate
  call([] {
    test::Bytes image = test::binary_image(64);
    return tarvex_user_domain_load(by_id(1), 0x40000000, image);
  });
  call([] { return tarvex_user_domain_get_info(by_id(1)); });
  // A refused start request must close its descriptor too.
  sandbox_.set_faults("tarvex_domain_start_info_ioctl=EBUSY");
  call([] { return tarvex_user_domain_start(by_id(1)); });
  tarvex_user_domain_destroy_all();
  call(tarvex_disable);
  // Without the firmware file the next Enable ends the daemon after its memory-map request, the
  // exit path that must also close what it opened.
  std::remove(sandbox_.path("lib/firmware/tarvex.bin").c_str());
  expect_exit([] {
    test::Bytes config = test::system_config();
    return tarvex_enable(config);
  });
  EXPECT_EQ(open_fds(), before);
}

// The two regions add up to 0x100000 + 0x200000 = 0x300000 bytes of memory. Loads land by guest
// address: 0x50001000 lies in the second region, 0x50000000 to 0x50200000, and the 5000-byte image
// ends well inside it.
TEST_F(DomainTest, LoadStartAndStates) {
  test::DomainOptions o;
  o.name = "g";
  o.regions = {{0x80000000, 0x40000000, 0x100000, test::kUsableRegionFlags},
               {0x90000000, 0x50000000, 0x200000, test::kUsableRegionFlags}};
  ASSERT_EQ(create(o).result, 0);
  EXPECT_EQ(domain_memory_size(by_name("g")), 0x300000u);

  test::Bytes image = test::binary_image(5000, 9);
  EXPECT_EQ(call([&] { return tarvex_user_domain_load(by_name("g"), 0x50001000, image); }).result, 0);
  EXPECT_EQ(sandbox_.read_guest(1, 0x50001000, image.size()), std::string(image.begin(), image.end()));
  // An empty image inside the first region is accepted.
  EXPECT_EQ(call([] { return tarvex_user_domain_load(by_id(1), 0x40000000, {}); }).result, 0);

  // 0x60000000 is in neither region, so the driver refuses the load with EINVAL and the answer is
  // 22.
  Answer outside = call([&] { return tarvex_user_domain_load(by_id(1), 0x60000000, image); });
  EXPECT_EQ(outside.result, 22);
  EXPECT_EQ(outside.out, "tarvex_domain_load_info_ioctl fail: EINVAL: Invalid argument\n");

  EXPECT_EQ(call([] { return tarvex_user_domain_get_info(by_id(1)); }).result, 2);  // created
  EXPECT_EQ(call([] { return tarvex_user_domain_start(by_name("g")); }).result, 0);
  EXPECT_EQ(call([] { return tarvex_user_domain_get_info(by_id(1)); }).result, 0);  // running
}

// Each case replaces the faults: busy answers 16 with a "busy" line, any other errno its positive
// value with a "fail: NAME: text" line.
TEST_F(DomainTest, BusyAndFailLinesOfTheQueryOperations) {
  ASSERT_EQ(create("g", 0x02).result, 0);
  struct Case {
    const char* faults;
    std::function<int32_t()> operation;
    int32_t result;
    std::string line;
  } cases[] = {
      {"tarvex_domain_get_info_ioctl=EBUSY", [] { return tarvex_user_domain_get_info(by_id(1)); }, 16,
       "tarvex_domain_get_info_ioctl busy\n"},
      {"tarvex_domain_start_info_ioctl=EINVAL", [] { return tarvex_user_domain_start(by_id(1)); }, 22,
       "tarvex_domain_start_info_ioctl fail: EINVAL: Invalid argument\n"},
      {"tarvex_domain_load_info_ioctl=EBUSY",
       [] { return tarvex_user_domain_load(by_id(1), 0x40000000, {}); }, 16,
       "tarvex_domain_load_info_ioctl busy\n"},
      {"tarvex_domain_destroy_info_ioctl=EPERM", [] { return tarvex_user_domain_destroy(by_id(1)); }, 1,
       "tarvex_domain_destroy_info_ioctl fail: EPERM: Operation not permitted\n"},
  };
  for (const Case& c : cases) {
    sandbox_.set_faults(c.faults);
    Answer a = call(c.operation);
    EXPECT_EQ(a.result, c.result) << c.faults;
    EXPECT_EQ(a.out, c.line) << c.faults;
  }
  EXPECT_EQ(registered_ids(), (std::vector<uint32_t>{0, 1}));  // a refused destroy keeps it
}

// Trace: b, c and d get 1, 2 and 3; destroying 1 frees it; "e" takes 1 again and is appended, so
// the list runs 0, 2, 3, 1. Destroy-all skips the root and walks 2, 3, 1.
TEST_F(DomainTest, DestroyAllGoesInListOrderAndKeepsTheRoot) {
  TARVEX_NEEDS_DEVSIM("the destroy requests' decoded ids");
  ASSERT_EQ(create("b", 0x04).result, 0);  // id 1
  ASSERT_EQ(create("c", 0x08).result, 0);  // id 2
  ASSERT_EQ(create("d", 0x10).result, 0);  // id 3
  ASSERT_EQ(call([] { return tarvex_user_domain_destroy(by_id(1)); }).result, 0);
  ASSERT_EQ(create("e", 0x02).result, 0);  // id 1 again, last in the list
  const size_t before = sandbox_.journal().size();
  // The earlier destroy was the first call; the third one is "d"'s.
  sandbox_.set_faults("tarvex_domain_destroy_info_ioctl=EBUSY@3");

  // Destroy-all is called directly, not through call(), so its output is caught here.
  OutputCapture capture;
  tarvex_user_domain_destroy_all();
  EXPECT_EQ(capture.take(), "tarvex_domain_destroy_info_ioctl busy\n");

  const auto journal = sandbox_.journal();
  // Exactly three requests: none is sent for the root.
  ASSERT_EQ(journal.size(), before + 3);
  std::vector<std::string> destroyed;
  for (size_t i = before; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].request, "tarvex_domain_destroy_info_ioctl");
    // An injected refusal is journaled before the record is decoded.
    auto id = journal[i].fields.find("id");
    // A refused request has no decoded "id" field, so it is marked "refused".
    destroyed.push_back(id == journal[i].fields.end() ? "refused" : id->second);
  }
  EXPECT_EQ(destroyed, (std::vector<std::string>{"2", "refused", "1"}));  // list order, not id order
  // Only "d", whose destroy was refused, stays beside the root.
  EXPECT_EQ(registered_ids(), (std::vector<uint32_t>{0, 3}));
  EXPECT_NE(registry().root_domain(), nullptr);
}

// The simulated driver writes its debug flag to devsim/debug as "on" or "off".
TEST_F(DomainTest, DebugSwitchesTheDriverFlag) {
  EXPECT_EQ(call([] { return tarvex_debug(1); }).result, 0);
  EXPECT_EQ(test::read_text_file(sandbox_.path("devsim/debug")), "on\n");
  EXPECT_EQ(call([] { return tarvex_debug(0); }).result, 0);
  EXPECT_EQ(test::read_text_file(sandbox_.path("devsim/debug")), "off\n");

  sandbox_.set_faults("tarvex_debug_ioctl=ENOTTY");
  Answer a = call([] { return tarvex_debug(1); });
  // ENOTTY answers its positive value, 25.
  EXPECT_EQ(a.result, 25);
  EXPECT_EQ(a.out, "tarvex_debug_ioctl fail: ENOTTY: Inappropriate ioctl for device\n");
}

}  // namespace
}  // namespace tarvex
