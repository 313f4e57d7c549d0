// The definition is read with nlohmann's parser and walked key by key
// against the documented keys, so an unknown key or a value of the wrong
// type is named in the refusal together with what would be accepted.
#include "ctl/guest_definition.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "daemon/src/common_dir/text_escape.h"
#include "daemon/src/lib/atomic_file.h"
#include "daemon/src/lib/domain_name_rules.h"
#include "daemon/src/lib/file_read.h"
#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex::ctl {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kJsonSuffix[] = ".json";

struct Reader {
  const std::string& origin;

  // One line, escaped whole: a key of the file may hold a line feed.
  CtlError refuse(const std::string& key, const std::string& problem) const {
    return failed(escape_controls(origin + ": \"" + key + "\" " + problem));
  }

  // Refuses every key of `object` not in `known`.
  std::optional<CtlError> only(const Json& object, const std::string& where,
                               std::initializer_list<const char*> known) const {
    for (const auto& [key, value] : object.items()) {
      if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) {
        std::string list;
        for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + "\"" + k + "\"";
        return refuse(where + key, "is not a key of a guest definition here; the keys are " + list);
      }
    }
    return std::nullopt;
  }

  // The text at `key`: a required key must be there; an optional one may
  // be missing (empty text).
  Result<std::string, CtlError> text(const Json& object, const std::string& where, const char* key,
                                     bool required) const {
    const auto it = object.find(key);
    if (it == object.end()) {
      if (required) return refuse(where + key, "is missing: add it as a string");
      return std::string();
    }
    if (!it->is_string()) return refuse(where + key, "must be a string, e.g. \"...\"");
    return it->get<std::string>();
  }

  // A path: `key`'s text, made absolute against `base_dir`.
  Result<std::string, CtlError> path(const Json& object, const std::string& where, const char* key,
                                     bool required, const std::string& base_dir) const {
    auto value = text(object, where, key, required);
    if (!value || value->empty()) return value;
    if (value->front() == '/') return value;
    return base_dir + "/" + *value;
  }
};

std::string absolute_dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (dir.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) dir = std::string(cwd) + (dir == "." ? "" : "/" + dir);
  }
  return dir;
}

}  // namespace

std::optional<std::string> name_problem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name.size() >= kDomainNameLen)
    return "is " + std::to_string(name.size()) + " bytes long; a domain name has at most " +
           std::to_string(kDomainNameLen - 1);
  std::array<uint8_t, kDomainNameLen> field{};
  std::memcpy(field.data(), name.data(), name.size());
  if (auto problem = check_domain_name(field)) return describe(*problem, field.size());
  if (name.find('/') != std::string::npos || name.front() == '.')
    return "holds a '/' or starts with '.'; it names the stored definition file";
  return std::nullopt;
}

Result<GuestDefinition, CtlError> parse_definition(const std::string& text, const std::string& origin,
                                                   const std::string& base_dir) {
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return failed(origin + ": not valid JSON; check it with: python3 -m json.tool " + origin);
  if (!doc.is_object()) return failed(origin + ": a guest definition is one JSON object {...}");
  const Reader r{origin};
  if (auto e = r.only(doc, "", {"name", "system", "domain", "image", "linux", "autostart"})) return *e;

  GuestDefinition def;
  auto name = r.text(doc, "", "name", true);
  if (!name) return name.error();
  def.name = *name;
  if (auto problem = name_problem(def.name)) return r.refuse("name", *problem);
  for (auto [key, field] : {std::pair{"system", &def.system}, std::pair{"domain", &def.domain}}) {
    auto value = r.path(doc, "", key, true, base_dir);
    if (!value) return value.error();
    *field = *value;
  }

  const bool has_image = doc.contains("image"), has_linux = doc.contains("linux");
  if (has_image == has_linux)
    return failed(origin + ": give exactly one of \"image\" {\"bin\", \"vaddr\"} and \"linux\" "
                           "{\"kernel\", \"dtb\", \"initrd\", \"cmdline\"}");
  if (has_image) {
    const Json& image = doc["image"];
    if (!image.is_object()) return r.refuse("image", "must be an object {\"bin\": FILE, \"vaddr\": \"0x...\"}");
    if (auto e = r.only(image, "image.", {"bin", "vaddr"})) return *e;
    auto bin = r.path(image, "image.", "bin", true, base_dir);
    if (!bin) return bin.error();
    auto vaddr = r.text(image, "image.", "vaddr", true);
    if (!vaddr) return vaddr.error();
    def.image = PlainImage{*bin, *vaddr};
  } else {
    const Json& linux = doc["linux"];
    if (!linux.is_object())
      return r.refuse("linux", "must be an object {\"kernel\", \"dtb\", \"initrd\", \"cmdline\"}");
    if (auto e = r.only(linux, "linux.", {"kernel", "dtb", "initrd", "cmdline"})) return *e;
    LinuxImage l;
    auto kernel = r.path(linux, "linux.", "kernel", true, base_dir);
    if (!kernel) return kernel.error();
    auto dtb = r.path(linux, "linux.", "dtb", true, base_dir);
    if (!dtb) return dtb.error();
    auto initrd = r.path(linux, "linux.", "initrd", false, base_dir);
    if (!initrd) return initrd.error();
    auto cmdline = r.text(linux, "linux.", "cmdline", false);
    if (!cmdline) return cmdline.error();
    def.linux_image = LinuxImage{*kernel, *dtb, *initrd, *cmdline};
  }
  if (const auto it = doc.find("autostart"); it != doc.end()) {
    if (!it->is_boolean()) return r.refuse("autostart", "must be true or false (without quotes)");
    def.autostart = it->get<bool>();
  }
  return def;
}

Result<GuestDefinition, CtlError> read_definition_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<uint8_t> bytes;
  Status error = fd.valid() ? read_to_end(fd.get(), &bytes) : Status::FromErrno(errno);
  if (!error.ok()) return failed(path + ": cannot be read: " + error.message());
  return parse_definition(std::string(bytes.begin(), bytes.end()), path, absolute_dir_of(path));
}

std::string definition_json(const GuestDefinition& def) {
  Json doc;
  doc["name"] = def.name;
  doc["system"] = def.system;
  doc["domain"] = def.domain;
  if (def.image) doc["image"] = {{"bin", def.image->bin}, {"vaddr", def.image->vaddr}};
  if (def.linux_image) {
    doc["linux"] = {{"kernel", def.linux_image->kernel},
                    {"dtb", def.linux_image->dtb},
                    {"initrd", def.linux_image->initrd},
                    {"cmdline", def.linux_image->cmdline}};
  }
  doc["autostart"] = def.autostart;
  return doc.dump(2) + "\n";
}

std::string stored_definition_path(const std::string& name) {
  return std::string(kGuestDefinitionsDir) + "/" + name + kJsonSuffix;
}

Result<GuestDefinition, CtlError> load_stored(const std::string& name) {
  if (auto problem = name_problem(name))
    return failed("the guest name \"" + escape_controls(name) + "\" " + *problem);
  const std::string path = stored_definition_path(name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return failed("no guest named \"" + name + "\" is defined (see: tarvexctl list)");
  return read_definition_file(path);
}

CtlStatus store_definition(const GuestDefinition& def) {
  // Both levels, so that a fresh machine needs no preparation.
  const std::string dir = kGuestDefinitionsDir;
  const std::string parent = dir.substr(0, dir.rfind('/'));
  for (const std::string& d : {parent, dir}) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
      return failed("cannot create " + d + ": " + os_error_text(errno));
  }
  const std::string path = stored_definition_path(def.name);
  if (Status s = write_file_atomically(path, definition_json(def), 0644); !s.ok())
    return failed(s.report());
  return done();
}

std::vector<std::string> stored_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir(kGuestDefinitionsDir);
  if (dir == nullptr) return names;
  const std::size_t suffix = std::strlen(kJsonSuffix);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string file = entry->d_name;
    if (file.size() > suffix && file.front() != '.' && file.ends_with(kJsonSuffix))
      names.push_back(file.substr(0, file.size() - suffix));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarvex::ctl
