// The guest-domain operations. Each finds its domain in the registry before
// it opens the device (a query that matches nothing never touches the
// driver), then issues one or two requests carrying the record's address.
// A Create whose second request is refused destroys the domain the first
// one made, so a failed Create leaves nothing behind in the driver either.
#include <cstring>
#include <limits>
#include <string>

#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/config_check.h"
#include "daemon/src/lib/config_layout.h"
#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/le_bytes.h"
#include "daemon/src/lib/output.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/module_dir/domain_flags.h"
#include "daemon/src/module_dir/domain_registry.h"
#include "daemon/src/module_dir/tarvex.h"
#include "daemon/src/module_dir/tarvex_ops.h"

namespace tarvex {

namespace {

namespace cfg = config;


// The refusal line for a name the registry could not hold, or empty. The
// registry stores and finds a name only whole, and sysfs shows it to every
// terminal that runs "display".
std::string name_refusal(std::span<const uint8_t> body) {
  const auto name_field = body.subspan(cfg::kNameOffset, cfg::kNameLen);
  const std::optional<NameProblem> problem = check_domain_name(name_field);
  if (!problem) return {};
  return "domain name " + quote_debug(name_in_field(name_field)) + " refused: it " +
         describe(*problem, cfg::kNameLen) + "\n";
}

// The query that selects a domain by the name field of a configuration.
DomainQuery name_query(std::span<const uint8_t> body) {
  DomainQuery query{-1, {}};
  std::memcpy(query.name.data(), body.data() + cfg::kNameOffset, cfg::kNameLen);
  return query;
}

// The domain the query selects; null after printing `not_found_line`.
std::shared_ptr<DomainEntry> find_or_report(const DomainQuery& query, const char* not_found_line)
    REQUIRES(operation_lock()) {
  std::shared_ptr<DomainEntry> entry = domain_registry().find_domain(query);
  if (!entry) out(not_found_line);
  return entry;
}

// Start and GetInfo: one request carrying the found domain's id.
int32_t request_by_id(const DomainQuery& query, const char* not_found_line,
                      int32_t (*request)(int, const DomainIdInfo*)) REQUIRES(operation_lock()) {
  std::shared_ptr<DomainEntry> entry = find_or_report(query, not_found_line);
  if (!entry) return ack_result(AckResult::NotFound);
  const DomainIdInfo info{entry->record.id, 0};
  return issue_once(request, &info);
}

// Leaves the registry only when the driver agreed.
int32_t destroy_entry(const std::shared_ptr<DomainEntry>& entry) REQUIRES(operation_lock()) {
  DomainRegistry& registry = domain_registry();
  const DomainDestroyInfo info{address_of(&entry->record), registry.root_cpu_set_address()};
  if (int32_t result = issue_once(tarvex_domain_destroy_info_ioctl, &info); result != 0) return result;
  registry.domain_delete(entry);
  return 0;
}

}  // namespace

int32_t tarvex_user_domain_create(std::span<uint8_t> body) {
  if (auto refusal = cfg::check_domain_config(body)) {
    out(cfg::domain_refusal_line(*refusal));
    return ack_result(AckResult::Invalid);
  }
  if (std::string line = name_refusal(body); !line.empty()) {
    out(line);
    return ack_result(AckResult::Invalid);
  }
  store_le<uint32_t>(body, cfg::kFlagsOffset,
                    driver_domain_flags(load_le<uint32_t>(body, cfg::kFlagsOffset)));
  DomainRegistry& registry = domain_registry();
  if (registry.find_domain(name_query(body))) {
    out("already has this domain\n");
    return ack_result(AckResult::NameTaken);
  }

  std::shared_ptr<DomainEntry> entry = registry.domain_create(body, kFirstGuestId);
  store_le<uint32_t>(body, cfg::kIdOffset, entry->record.id);
  // Nothing allocates after the driver holds the domain: memory running
  // out can only refuse the Create before it reaches the driver.
  registry.make_room();

  const uint64_t root_cpu_set = registry.root_cpu_set_address();
  const DomainCreateInfo info{address_of(&entry->record), address_of(body.data()),
                              static_cast<uint32_t>(body.size()), 0, root_cpu_set};
  UniqueFd create_fd = open_device();
  if (int32_t result = tarvex_domain_create_info_ioctl(create_fd.get(), &info); result != 0) {
    registry.domain_delete(entry);
    return result;
  }
  UniqueFd cpu_fd = open_device();
  if (int32_t result = tarvex_domain_read_cpu_info_ioctl(cpu_fd.get(), &root_cpu_set); result != 0) {
    // The driver holds the domain already: destroy it there, or keep it
    // registered when that is refused, so that Destroy can still reach it.
    registry.append(entry);
    destroy_entry(entry);
    return result;
  }
  registry.append(std::move(entry));
  return 0;
}

int32_t tarvex_user_domain_load(const DomainQuery& query, uint64_t load_addr,
                                std::span<uint8_t> body) {
  std::shared_ptr<DomainEntry> entry = find_or_report(query, "load image: can't find domain!!\n");
  if (!entry) return ack_result(AckResult::NotFound);
  const ImageDesc image{address_of(body.data()), body.size(), load_addr, 0};
  const DomainLoadInfo info{address_of(&entry->record), address_of(&image)};
  return issue_once(tarvex_domain_load_info_ioctl, &info);
}

int32_t tarvex_user_domain_start(const DomainQuery& query) {
  return request_by_id(query, "start: can't find domain!!\n", tarvex_domain_start_info_ioctl);
}

int32_t tarvex_user_domain_get_info(const DomainQuery& query) {
  return request_by_id(query, "get info: can't find domain!!\n", tarvex_domain_get_info_ioctl);
}

int32_t tarvex_user_domain_destroy(const DomainQuery& query) {
  std::shared_ptr<DomainEntry> entry = find_or_report(query, "destroy: can't find domain!!\n");
  if (!entry) return ack_result(AckResult::NotFound);
  return destroy_entry(entry);
}

void tarvex_user_domain_destroy_all() {
  DomainList guests;
  for (const auto& d : domain_registry().domains()) {
    if (d->record.id != kRootDomainId) guests.push_back(d);
  }
  for (const auto& guest : guests) destroy_entry(guest);
}

std::optional<uint64_t> domain_memory_size(const DomainQuery& query) {
  std::shared_ptr<DomainEntry> entry = domain_registry().find_domain(query);
  if (!entry) return std::nullopt;
  const std::vector<uint8_t>& table = *entry->memory_regions;
  uint64_t total = 0;
  for (std::size_t at = 0; at + cfg::kMemoryRegionSize <= table.size(); at += cfg::kMemoryRegionSize) {
    const uint64_t size = load_le<uint64_t>(table, at + cfg::kRegionSize);
    total = size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                : total + size;
  }
  return total;
}

}  // namespace tarvex
