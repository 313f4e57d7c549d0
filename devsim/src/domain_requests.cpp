// The guest-domain requests. A guest takes its id from the configuration
// the caller passes (the caller chose it), its CPUs from the configuration's
// CPU set, which the root must own and hands over for the guest's lifetime,
// and its memory regions from the caller's registry record. Each region is
// a sparse image file in the sandbox, so loads land where a test can read
// them back.
#include <cerrno>

#include "devsim/src/config_sizes.h"
#include "devsim/src/requests.h"
#include "devsim/src/sandbox_files.h"
#include "devsim/src/user_memory.h"
#include "wire/tarvex_wire.h"

namespace tarvex::devsim {
namespace {

// A region count above this is refused before the caller's region table is read.
constexpr std::size_t kMaxRegions = 256;
constexpr std::size_t kLoadChunk = 1 << 20;
constexpr std::size_t kRecordRegionCountOffset = TARVEX_RECORD_REGION_COUNT;
constexpr std::size_t kRecordRegionsOffset = TARVEX_RECORD_REGIONS;

// Reads a {id, zero} DomainIdInfo at `address`; -EINVAL when zero is not 0.
int read_id_info(RequestContext& ctx, std::uint64_t address, std::uint32_t& id) {
  Bytes raw;
  if (!read_user(address, 8, raw)) return -EFAULT;
  id = u32_at(raw, 0);
  ctx.fields.add("id", id);
  return u32_at(raw, 4) == 0 ? 0 : -EINVAL;
}

// Returns guests only: id 0, the root's record, gives nullptr just like an unknown id.
DomainModel* guest(RequestContext& ctx, std::uint32_t id) {
  auto it = ctx.state.domains.find(id);
  return (id == 0 || it == ctx.state.domains.end()) ? nullptr : &it->second;
}

int read_regions(const Bytes& record, std::uint32_t expected, std::vector<MemoryRegion>& out) {
  std::uint32_t count = u32_at(record, kRecordRegionCountOffset);
  // The record's count must equal the configuration's region count.
  if (count != expected || count > kMaxRegions) return -EINVAL;
  Bytes table;
  if (!read_user(u64_at(record, kRecordRegionsOffset), count * kRegionEntrySize, table))
    return -EFAULT;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = i * kRegionEntrySize;
    MemoryRegion r{u64_at(table, at), u64_at(table, at + 8), u64_at(table, at + 16),
                   u64_at(table, at + 24)};
    // Each region needs a nonzero size and an end that does not wrap past 2^64.
    if (r.size == 0 || r.guest_start + r.size < r.guest_start) return -EINVAL;
    // Ranges are half-open and overlap when each starts before the other ends. Start 0x1000 size
    // 0x1000 overlaps start 0x1800, but not start 0x2000.
    for (const MemoryRegion& other : out)
      if (r.guest_start < other.guest_start + other.size &&
          other.guest_start < r.guest_start + r.size)
        return -EINVAL;
    out.push_back(r);
  }
  return 0;
}

const MemoryRegion* region_holding(const DomainModel& d, std::uint64_t target, std::uint64_t size) {
  // The whole range must fit in one region; the subtractions avoid overflow. Region 0x1000 size
  // 0x1000 holds target 0x1800 size 0x800, but not size 0x801.
  for (const MemoryRegion& r : d.regions)
    if (target >= r.guest_start && target - r.guest_start <= r.size &&
        size <= r.size - (target - r.guest_start))
      return &r;
  return nullptr;
}

// Writes the root's CPU set to the caller's `root_cpu_set` field, if given.
bool publish_root_cpus(std::uint64_t address, const CpuSet& cpus) {
  auto bytes = cpus.to_bytes();
  // A zero address means no copy was asked for, which counts as success.
  return address == 0 || copy_to_user(address, bytes.data(), bytes.size());
}

}  // namespace

int handle_create(RequestContext& ctx) {
  Bytes info;
  if (!read_user(ctx.arg, 32, info)) return -EFAULT;
  // Info layout: record address at 0, configuration address at 8, its length at 16, a zero word at
  // 20, root CPU set address at 24.
  std::uint64_t record_at = u64_at(info, 0), config_at = u64_at(info, 8);
  std::uint32_t config_len = u32_at(info, 16);
  std::uint64_t root_cpu_set = u64_at(info, 24);
  ctx.fields.add_hex("record", record_at);
  ctx.fields.add_hex("config", config_at);
  ctx.fields.add("config_len", config_len);
  ctx.fields.add_hex("root_cpu_set", root_cpu_set);
  if (u32_at(info, 20) != 0 || !ctx.state.enabled || config_len < kDomainFixedSize) return -EINVAL;

  Bytes config;
  if (!read_user(config_at, kDomainFixedSize, config)) return -EFAULT;
  if (!starts_with(config, "DOMAIN", 6)) return -EINVAL;
  // The fixed part plus the eight tables sized from its counts must fit in the length the caller
  // gave.
  if (kDomainFixedSize + tables_size(config, 0) > config_len) return -EINVAL;
  std::uint32_t id = u32_at(config, 40);
  ctx.fields.add("id", id);
  if (id == 0 || ctx.state.domains.count(id)) return -EINVAL;

  Bytes cpu_table;
  // The CPU table directly follows the fixed part, and its byte length is the first table count.
  if (!read_user(config_at + kDomainFixedSize, u32_at(config, kCpuSetSizeOffset), cpu_table))
    return -EFAULT;
  auto cpus = CpuSet::from_bytes(cpu_table);
  if (!cpus) return -EINVAL;
  ctx.fields.add("cpus", cpus->to_list());
  DomainModel& root = ctx.state.domains[0];
  // The guest's CPUs must all still belong to the root, so CPUs already held by another guest are
  // refused.
  if (cpus->empty() || !root.cpus.contains(*cpus)) return -EINVAL;

  Bytes record;
  if (!read_user(record_at, kDomainRecordSize, record)) return -EFAULT;
  if (u32_at(record, 0) != id) return -EINVAL;
  DomainModel d;
  d.id = id;
  d.state = kCreated;
  d.name = text_at(record, TARVEX_RECORD_NAME, TARVEX_RECORD_NAME_SIZE);
  d.cpus = *cpus;
  ctx.fields.add("name", d.name);
  if (int r = read_regions(record, u32_at(config, kRegionCountOffset), d.regions)) return r;
  ctx.fields.add("regions", d.regions.size());

  if (!create_guest_images(id, d.regions)) return -ENOMEM;
  // The root's CPUs and the domain map change only after the images exist and the new root set is
  // published. A failed publish removes the images, so a refused create changes neither.
  CpuSet root_after = root.cpus;
  root_after.remove(*cpus);
  if (!publish_root_cpus(root_cpu_set, root_after)) {
    remove_guest_images(id);
    return -EFAULT;
  }
  root.cpus = root_after;
  ctx.state.domains[id] = d;
  return 0;
}

int handle_read_cpu_info(RequestContext& ctx) {
  Bytes slot;
  if (!read_user(ctx.arg, 8, slot)) return -EFAULT;
  std::uint64_t address = u64_at(slot, 0);
  ctx.fields.add_hex("root_cpu_set", address);
  if (!ctx.state.enabled) return -EINVAL;
  return publish_root_cpus(address, ctx.state.domains[0].cpus) ? 0 : -EFAULT;
}

int handle_load(RequestContext& ctx) {
  Bytes info, image;
  // Info holds the id info address at 0 and, at 8, a 32-byte descriptor: source, size, target and
  // a zero word.
  if (!read_user(ctx.arg, 16, info)) return -EFAULT;
  std::uint32_t id = 0;
  if (int r = read_id_info(ctx, u64_at(info, 0), id)) return r;
  if (!read_user(u64_at(info, 8), 32, image)) return -EFAULT;
  std::uint64_t source = u64_at(image, 0), size = u64_at(image, 8), target = u64_at(image, 16);
  ctx.fields.add_hex("source", source);
  ctx.fields.add("size", size);
  ctx.fields.add_hex("target", target);
  if (u64_at(image, 24) != 0) return -EINVAL;
  DomainModel* d = guest(ctx, id);
  if (!d) return -EINVAL;
  // An empty load succeeds once the guest exists, even while it runs, with no region check.
  if (size == 0) return 0;
  if (d->state == kRunning || d->state == kRunningLocked) return -EBUSY;
  const MemoryRegion* region = region_holding(*d, target, size);
  if (!region) return -EINVAL;
  Bytes chunk;
  for (std::uint64_t done = 0; done < size;) {
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kLoadChunk, size - done));
    if (!read_user(source + done, len, chunk)) return -EFAULT;
    // The image offset is target minus region start plus bytes done. A failed write returns -EIO
    // with earlier chunks left written.
    if (!write_guest_image(id, *region, target - region->guest_start + done, chunk.data(), len))
      return -EIO;
    done += len;
  }
  return 0;
}

int handle_start(RequestContext& ctx) {
  std::uint32_t id = 0;
  if (int r = read_id_info(ctx, ctx.arg, id)) return r;
  DomainModel* d = guest(ctx, id);
  // This is checked before the lookup, which never yields the root. Starting id 0 is therefore
  // busy while enabled and invalid otherwise.
  if (id == 0 && ctx.state.enabled) return -EBUSY;  // the root runs since enable
  if (!d) return -EINVAL;
  if (d->state == kRunning || d->state == kRunningLocked) return -EBUSY;
  if (d->state != kCreated) return -EINVAL;
  d->state = kRunning;
  return 0;
}

int handle_get_info(RequestContext& ctx) {
  std::uint32_t id = 0;
  if (int r = read_id_info(ctx, ctx.arg, id)) return r;
  // Unlike guest(), this lookup includes the root, and the domain's numeric state is returned as
  // the result.
  auto it = ctx.state.domains.find(id);
  if (it == ctx.state.domains.end()) return -EINVAL;
  ctx.fields.add("state", state_text(it->second.state));
  return it->second.state;
}

int handle_destroy(RequestContext& ctx) {
  Bytes info;
  if (!read_user(ctx.arg, 16, info)) return -EFAULT;
  Bytes record;
  // Only the record's first four bytes, its id, are read.
  if (!read_user(u64_at(info, 0), 4, record)) return -EFAULT;
  std::uint32_t id = u32_at(record, 0);
  std::uint64_t root_cpu_set = u64_at(info, 8);
  ctx.fields.add("id", id);
  ctx.fields.add_hex("root_cpu_set", root_cpu_set);
  // The root cannot be destroyed, while a guest is destroyed in any state, running included.
  DomainModel* d = guest(ctx, id);
  if (!d) return -EINVAL;
  DomainModel& root = ctx.state.domains[0];
  CpuSet root_after = root.cpus;
  root_after.add(d->cpus);
  // The guest's CPUs return to the root only after the new set is published. If the copy fails,
  // nothing changes.
  if (!publish_root_cpus(root_cpu_set, root_after)) return -EFAULT;
  root.cpus = root_after;
  remove_guest_images(id);
  ctx.state.domains.erase(id);
  return 0;
}

}  // namespace tarvex::devsim
