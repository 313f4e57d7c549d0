/*
 * Builds the JSON status documents from domain snapshots read out of sysfs. Each domain becomes an
 * ordered object through domain_json. display_document lists the domain directory, sorts the ids
 * and then reads each domain. stats_document resolves --id or --name and checks that the directory
 * exists before reading. print_json_status picks one of the two by command word and prints only a
 * finished document, turning any ExitRequest into a standard-error failure.
 */
#include "cli/src/status_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/src/cpu_list.h"
#include "cli/src/parse_args.h"
#include "cli/src/status_table.h"
#include "cli/src/sysfs.h"
#include "daemon/src/lib/exit_request.h"
#include "daemon/src/lib/output.h"

namespace tarvex {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kFormatOption[] = "--format";
constexpr char kJsonFormat[] = "json";
constexpr char kTextFormat[] = "text";
constexpr int kIndent = 2;

// A CPU list attribute as its text and as the numbers it names.
void add_cpu_list(Json& domain, uint32_t id, const char* attribute, const std::string& text,
                  const char* numbers_key) {
  // A list that does not parse is a fatal stop that names the attribute's full path, such as
  // .../<id>/cpus_failed_list. The text is escaped because it comes from sysfs.
  const std::optional<std::vector<uint32_t>> cpus = parse_cpu_list(text);
  if (!cpus) {
    fatal("invalid CPU list \"" + escape_word(text) + "\" in " + DOMAINS_SYSFS_DIR +
          std::to_string(id) + "/" + attribute);
  }
  domain[attribute] = text;
  domain[numbers_key] = *cpus;
}

Json domain_json(uint32_t id) {
  // kSnapshotTextName makes a name that is not UTF-8 end the command as an unreadable attribute
  // before it can reach a JSON string.
  const DomainSnapshot snapshot =
      read_domain_snapshot(id, kSnapshotTable | kSnapshotCounters | kSnapshotTextName);
  const DomainInfo& info = snapshot.info;
  Json domain;
  domain["id"] = id;
  domain["name"] = info.name;
  domain["state"] = info.state;
  add_cpu_list(domain, id, "cpus_assigned_list", info.cpus_assigned_list, "cpus_assigned");
  add_cpu_list(domain, id, "cpus_failed_list", info.cpus_failed_list, "cpus_failed");
  Json counters = Json::object();
  // Counters go in report order. Json is ordered_json, so dump keeps this insertion order and does
  // not sort the keys.
  for (const CounterField& c : kExitCounters) counters[std::string(c.name)] = snapshot.stats.*c.value;
  domain["statistics"] = std::move(counters);
  return domain;
}

std::string document_text(const Json& document) { return document.dump(kIndent) + "\n"; }

bool domain_dir_exists(uint32_t id) {
  struct stat st {};
  const std::string path = DOMAINS_SYSFS_DIR + std::to_string(id);
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

OutputFormat output_format(const ArgMap& args) {
  const std::optional<std::string> format = get_arg_value(args, kFormatOption);
  if (!format || *format == kTextFormat) return OutputFormat::Text;
  if (*format == kJsonFormat) return OutputFormat::Json;
  bad_option_value(kFormatOption, *format, "json or text");
}

bool wants_json_status(const std::string& command, const ArgMap& args) {
  return (command == "display" || command == "stats") && output_format(args) == OutputFormat::Json;
}

std::string display_document() {
  std::vector<uint32_t> ids;
  scan_domains_dir([&](const DomainDirEntry& entry) {
    if (!entry.readable) {
      fail(std::string("read dir fail: an entry of ") + DOMAINS_SYSFS_DIR + " could not be read\n");
    }
    ids.push_back(domain_id_from_entry(entry.name));
    return true;
  });
  // Directory order is not id order, so the ids are sorted numerically. For example, entries 10
  // and 2 become 2, 10.
  std::sort(ids.begin(), ids.end());
  Json domains = Json::array();
  for (const uint32_t id : ids) domains.push_back(domain_json(id));
  Json document;
  document["domains"] = std::move(domains);
  return document_text(document);
}

std::string stats_document(const ArgMap& args) {
  const std::optional<uint32_t> id = selected_domain(args);
  if (!id) fail("stats --format json needs --id or --name\n");
  // selected_domain does not look up an --id, so a missing directory is reported here as a plain
  // failure before any attribute is read.
  if (!domain_dir_exists(*id)) fail("no domain with id " + std::to_string(*id) + "\n");
  return document_text(domain_json(*id));
}

void print_json_status(const std::string& command, const ArgMap& args) {
  std::string document;
  try {
    document = command == "display" ? display_document() : stats_document(args);
  } catch (const ExitRequest& ending) {
    // Standard output carries the document or nothing, and no ending of
    // this mode may read as success.
    throw ending.on_stderr_as_failure();
  }
  out(document);
}

}  // namespace tarvex
