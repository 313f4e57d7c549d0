// How a stored registry is matched with what the driver still reports.
#include "daemon/src/module_dir/registry_restore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace tarvex {
namespace {

StoredDomain stored(uint32_t id, const std::string& name) {
  StoredDomain d;
  d.record.id = id;
  std::memcpy(d.record.name, name.data(), name.size());
  return d;
}

std::vector<uint32_t> ids(const std::vector<StoredDomain>& v) {
  std::vector<uint32_t> out;
  for (const auto& d : v) out.push_back(d.record.id);
  return out;
}
std::vector<uint32_t> ids(const std::vector<DriverDomain>& v) {
  std::vector<uint32_t> out;
  for (const auto& d : v) out.push_back(d.id);
  return out;
}

constexpr uint32_t kEnableType = 0, kCreateType = 2;

TEST(PlanRestore, MatchesByIdAndNameAndResolvesTheRest) {
  RegistrySnapshot file;
  file.hv_mem_size = 0x600000;
  file.domains = {stored(0, "root"), stored(2, "b"), stored(1, "a"), stored(3, "c"), stored(4, "d")};
  const std::vector<DriverDomain> driver = {
      {0, "root", "running"},
      {1, "a", "running"},
      {3, "other", "running"},   // the id was reused by another domain: not ours
      {5, "e", "created"},       // created, never acknowledged
      {6, "f", "running"},       // running without a record
      {7, "g", "shut down"},
  };
  const RestorePlan plan = plan_restore(file, driver);
  EXPECT_EQ(ids(plan.keep), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(plan.dropped, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_EQ(ids(plan.destroy), (std::vector<uint32_t>{5}));
  EXPECT_EQ(ids(plan.adopt), (std::vector<uint32_t>{3, 6, 7}));
  EXPECT_EQ(plan.remap_size, 0x600000u);
  EXPECT_FALSE(plan.release_mapping);
}

// An unrecorded guest that was never started is destroyed only when no
// Create in flight was answered 0: a Create the file could not record after
// its answer keeps its domain.
TEST(PlanRestore, AnsweredCreateKeepsItsUnrecordedDomain) {
  struct Case {
    std::optional<uint32_t> in_flight;
    bool answered;
    bool destroyed;
  } cases[] = {
      {std::nullopt, false, true},
      {kCreateType, false, true},   // died inside the Create: never answered
      {kCreateType, true, false},   // answered 0, recorded only as answered
      {kEnableType, true, true},    // only a Create's answer counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_flight.value_or(99) << " " << c.answered);
    RegistrySnapshot file;
    file.domains = {stored(0, "root")};
    file.in_flight = c.in_flight;
    file.in_flight_answered = c.answered;
    const RestorePlan plan = plan_restore(file, {{0, "root", "running"}, {1, "a", "created"}});
    EXPECT_EQ(ids(plan.destroy), c.destroyed ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    EXPECT_EQ(ids(plan.adopt), c.destroyed ? std::vector<uint32_t>{} : std::vector<uint32_t>{1});
  }
}

// The hypervisor memory across the crash points of Enable and Disable.
TEST(PlanRestore, HypervisorMemory) {
  struct Case {
    const char* what;
    bool stored_root;
    std::optional<uint64_t> mem;
    std::optional<uint32_t> in_flight;
    bool driver_root;
    std::optional<uint64_t> remap;
    bool release;
    std::vector<uint32_t> adopted;
  } cases[] = {
      {"on, as stored", true, 0x600000, std::nullopt, true, 0x600000, false, {}},
      {"disabled, unmap request lost", true, 0x600000, std::nullopt, false, std::nullopt, true, {}},
      {"mapped, enable refused", false, 0x600000, std::nullopt, false, std::nullopt, true, {}},
      {"killed inside Enable before it enabled", false, std::nullopt, kEnableType, false,
       std::nullopt, true, {}},
      {"killed inside Enable after it enabled", false, std::nullopt, kEnableType, true,
       std::nullopt, false, {0}},
      {"killed inside a Create, hypervisor off", false, std::nullopt, kCreateType, false,
       std::nullopt, false, {}},
      {"nothing at all", false, std::nullopt, std::nullopt, false, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    RegistrySnapshot file;
    if (c.stored_root) file.domains = {stored(0, "root")};
    file.hv_mem_size = c.mem;
    file.in_flight = c.in_flight;
    std::vector<DriverDomain> driver;
    if (c.driver_root) driver.push_back({0, "root", "running"});
    const RestorePlan plan = plan_restore(file, driver);
    EXPECT_EQ(plan.remap_size, c.remap) << c.what;
    EXPECT_EQ(plan.release_mapping, c.release) << c.what;
    EXPECT_EQ(ids(plan.adopt), c.adopted) << c.what;
  }
}

// A file naming one id twice keeps the first only.
TEST(PlanRestore, DuplicateIdsInAFileAreKeptOnce) {
  RegistrySnapshot file;
  file.domains = {stored(1, "a"), stored(1, "a")};
  const RestorePlan plan = plan_restore(file, {{1, "a", "running"}});
  EXPECT_EQ(ids(plan.keep), (std::vector<uint32_t>{1}));
  EXPECT_EQ(plan.dropped, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(plan.adopt.empty());
}

}  // namespace
}  // namespace tarvex
