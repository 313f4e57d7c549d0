/*
 * Test fixture helpers that drive the simulated device through real ioctl calls in an activated
 * sandbox. SetUp activates the sandbox and opens /dev/tarvex. place sends the memory-map request,
 * mmaps the device, and writes a firmware image and the configuration into the mapping. enable
 * then builds the root Record and sends the enable request; create and destroy pass that record's
 * cpu set address. Record copies parts of a configuration into a record layout and keeps its own
 * copy of the region table, whose address it stores in the record.
 */
#include "devsim/src/testing/driver_bench.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace tarvex::devsim::testing {

static_assert(std::endian::native == std::endian::little,
              "the bench copies record fields as native integers; the wire form is little-endian");
namespace {

std::uint32_t u32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  // memcpy allows reads at any offset, aligned or not, in the byte vector.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

struct IdInfo {
  std::uint32_t id;
  std::uint32_t zero;
};

}  // namespace

Record::Record(const Bytes& config, std::size_t at, std::uint32_t id) {
  put_u32(bytes.data() + TARVEX_RECORD_ID, id);
  std::memcpy(bytes.data() + TARVEX_RECORD_NAME, config.data() + at + 8, TARVEX_RECORD_NAME_SIZE - 1);
  std::uint32_t cpu_set_size = u32(config, at + 48);
  std::uint32_t region_count = u32(config, at + 52);
  std::size_t cpu_at = at + 132;
  std::memcpy(bytes.data() + TARVEX_RECORD_CPU_SET, config.data() + cpu_at,
              std::min<std::size_t>(cpu_set_size, TARVEX_CPU_SET_SIZE));
  put_u32(bytes.data() + TARVEX_RECORD_REGION_COUNT, region_count);
  auto table = config.begin() + static_cast<std::ptrdiff_t>(cpu_at + cpu_set_size);
  regions.assign(table, table + TARVEX_REGION_ENTRY_SIZE * region_count);
  // The record holds the address of regions, so regions must not be reallocated while the driver
  // may read the record.
  put_u64(bytes.data() + TARVEX_RECORD_REGIONS, reinterpret_cast<std::uint64_t>(regions.data()));
}

void DriverTest::SetUp() {
  sandbox_.activate();
  fd_ = ::open("/dev/tarvex", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd_, 0) << std::strerror(errno);
}

void DriverTest::TearDown() {
  if (mem_) ::munmap(mem_, mem_size_);
  if (fd_ >= 0) ::close(fd_);
}

int DriverTest::request(unsigned long cmd, const void* arg) {
  int r = ::ioctl(fd_, cmd, arg);
  // ioctl failures come back as a negative errno, as the handlers return them, and successes as
  // the ioctl's result.
  return r == -1 ? -errno : r;
}

int DriverTest::request_value(unsigned long cmd, std::uint64_t arg) {
  return request(cmd, reinterpret_cast<const void*>(arg));
}

int DriverTest::place(const Bytes& config, const Placement& placement) {
  // A nonzero result from the map request is returned before anything is mapped.
  if (int r = request(kMemMap, config.data())) return r;
  std::uint64_t mem_size;
  std::memcpy(&mem_size, config.data() + 28, 8);
  // Any earlier mapping is released, so repeated place calls do not leave it mapped.
  if (mem_) ::munmap(mem_, mem_size_);
  mem_ = nullptr;
  void* mem = ::mmap(nullptr, mem_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mem == MAP_FAILED) return -errno;
  mem_ = static_cast<std::uint8_t*>(mem);
  mem_size_ = mem_size;
  test::FirmwareOptions firmware_options;
  firmware_options.signature = placement.signature;
  Bytes firmware = test::firmware_image(firmware_options);
  // The value written is the online CPU count plus the placement's delta; for example, 8 online
  // with a delta of -1 gives 7.
  auto cpus = static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN) + placement.cpu_count_delta);
  std::memcpy(firmware.data() + 48, &cpus, 4);
  auto* bytes = static_cast<std::uint8_t*>(mem);
  std::memcpy(bytes, firmware.data(), firmware.size());
  // The configuration goes at 0x100000 plus 0x4000 per cpu plus the shift; with 4 cpus and a shift
  // of 0 that is 0x110000.
  config_at_ = 0x100000 + 0x4000 * cpus + static_cast<std::uint64_t>(placement.shift);
  std::memcpy(bytes + config_at_, config.data(), config.size());
  ::msync(mem, mem_size, MS_SYNC);
  return 0;
}

int DriverTest::enable(const Bytes& config, const Placement& placement) {
  if (int r = place(config, placement)) return r;
  // Tables of the root descriptor follow the system configuration's fixed
  // part, not the descriptor itself.
  Bytes as_domain(config.begin() + 396, config.begin() + 528);
  // The rebuilt bytes are parsed like a domain configuration starting at offset 0, with id 0 for
  // the root.
  as_domain.insert(as_domain.end(), config.begin() + 528, config.end());
  root_ = std::make_unique<Record>(as_domain, 0, 0);
  return request_enable(config.data());
}

int DriverTest::request_enable(const std::uint8_t* config) {
  // The enable argument is two addresses: the configuration as passed in and the root record.
  std::uint64_t info[2] = {reinterpret_cast<std::uint64_t>(config), root_->address()};
  return request(kEnable, info);
}

int DriverTest::create(Bytes& config, std::uint32_t id) {
  // The id is written into the configuration at offset 40 as well as into the record, so both
  // carry the same id.
  put_u32(config.data() + 40, id);
  // Keeping each Record in guests_ keeps the address handed to the driver valid until the fixture
  // ends.
  guests_.push_back(std::make_unique<Record>(config, 0, id));
  struct {
    std::uint64_t record, config;
    std::uint32_t len, zero;
    std::uint64_t root_cpu_set;
  } info{guests_.back()->address(), reinterpret_cast<std::uint64_t>(config.data()),
         static_cast<std::uint32_t>(config.size()), 0, root_ ? root_->cpu_set_address() : 0};
  return request(kCreate, &info);
}

int DriverTest::load(std::uint32_t id, const Bytes& image, std::uint64_t target) {
  IdInfo record{id, 0};
  // The image is described by its address, size and target, followed by a zero word.
  std::uint64_t desc[4] = {reinterpret_cast<std::uint64_t>(image.data()), image.size(), target, 0};
  std::uint64_t info[2] = {reinterpret_cast<std::uint64_t>(&record),
                           reinterpret_cast<std::uint64_t>(desc)};
  return request(kLoad, info);
}

int DriverTest::by_id(unsigned long cmd, std::uint32_t id) {
  IdInfo info{id, 0};
  return request(cmd, &info);
}

int DriverTest::destroy(std::uint32_t id) {
  IdInfo record{id, 0};
  std::uint64_t info[2] = {reinterpret_cast<std::uint64_t>(&record),
                           root_ ? root_->cpu_set_address() : 0};
  return request(kDestroy, info);
}

}  // namespace tarvex::devsim::testing
