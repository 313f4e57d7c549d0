// The definition is read with nlohmann's parser and walked key by key
// against the documented keys, so an unknown key or a value of the wrong
// type is named in the refusal together with what would be accepted.
#include "ctl/guest_definition.h"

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
#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/protocol.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex::ctl {
namespace {

using Json = nlohmann::ordered_json;

// Holds the origin path so every refusal starts with it; each method takes `where`, a prefix such
// as "image.", so a nested key is named as "image.bin".
struct Reader {
  const std::string& origin;

  // One line, escaped whole: a key of the file may hold a line feed.
  CtlError refuse(const std::string& key, const std::string& problem) const {
    // The whole message is escaped, origin included, because both the path and a key read from the
    // file may hold control characters.
    return failed(escape_controls(origin + ": \"" + key + "\" " + problem));
  }

  // Refuses every key of `object` not in `known`.
  std::optional<CtlError> only(const Json& object, const std::string& where,
                               std::initializer_list<const char*> known) const {
    for (const auto& [key, value] : object.items()) {
      // ordered_json keeps the file's key order, so the first unknown key in the file is the one
      // named; with known {"bin", "vaddr"} the list reads "\"bin\", \"vaddr\"".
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
      // An absent optional key and an explicit empty string give the same empty text, so callers
      // cannot tell them apart.
      if (required) return refuse(where + key, "is missing: add it as a string");
      return std::string();
    }
    // Anything that is not a string, such as null, a number or an object, is refused here rather
    // than converted.
    if (!it->is_string()) return refuse(where + key, "must be a string, e.g. \"...\"");
    return it->get<std::string>();
  }

  // A path: `key`'s text, made absolute against `base_dir`.
  Result<std::string, CtlError> path(const Json& object, const std::string& where, const char* key,
                                     bool required, const std::string& base_dir) const {
    auto value = text(object, where, key, required);
    // Errors and empty text pass through untouched, so a missing optional path stays empty instead
    // of becoming base_dir + "/".
    if (!value || value->empty()) return value;
    if (value->front() == '/') return value;
    // "b.bin" with base_dir "/srv" gives "/srv/b.bin"; the result is joined only, not normalised,
    // so ".." parts remain.
    return base_dir + "/" + *value;
  }
};

std::string absolute_dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "g.json" gives ".", "sub/g.json" gives "sub", "/g.json" gives "/", and "/srv/g.json" gives
  // "/srv".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (dir.front() != '/') {
    char cwd[4096];
    // A relative directory is prefixed with the working directory: "." becomes the working
    // directory itself and "sub" becomes it plus "/sub"; if getcwd fails the directory stays
    // relative.
    if (::getcwd(cwd, sizeof cwd) != nullptr) dir = std::string(cwd) + (dir == "." ? "" : "/" + dir);
  }
  return dir;
}

std::string too_big() {
  return "is larger than " + std::to_string(kMaxDefinitionBytes) + " bytes, too large for a guest definition";
}

// Why the file `st` describes cannot hold a definition, if it cannot.
std::optional<std::string> not_a_definition_file(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      if (static_cast<uint64_t>(st.st_size) > kMaxDefinitionBytes) return too_big();
      return std::nullopt;
    // Only a look that does not follow links can report a link, so this case arises only when
    // read_definition_at is called with `no_links`; character and block devices both fall to
    // default.
    case S_IFLNK: return "is a symbolic link, which is not followed here; put the file itself in its place";
    case S_IFDIR: return "is a directory, not a guest definition";
    case S_IFIFO: return "is a FIFO, not a regular file";
    case S_IFSOCK: return "is a socket, not a regular file";
    default: return "is a device, not a regular file";
  }
}

// Up to `limit` bytes from `fd`'s offset into `text`, retrying an
// interrupted read.
Status read_at_most(int fd, std::size_t limit, std::string* text) {
  char chunk[65536];
  while (text->size() < limit) {
    // Each read is capped at the room left below `limit`, so `text` never grows past it.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - text->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno(errno);
    if (n == 0) break;
    text->append(chunk, static_cast<std::size_t>(n));
  }
  return Status::OK();
}

}  // namespace

std::optional<std::string> name_problem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name.find('\0') != std::string::npos) return "holds a NUL byte";
  // The length test comes before the copy: memcpy of name.size() bytes stays inside the field only
  // when the size is below kDomainNameLen, which also leaves at least one zero byte after the
  // name.
  if (name.size() >= kDomainNameLen)
    return "is " + std::to_string(name.size()) + " bytes long; a guest name has at most " +
           std::to_string(kDomainNameLen - 1) + " (the domain name field keeps a terminating zero byte)";
  std::array<uint8_t, kDomainNameLen> field{};
  std::memcpy(field.data(), name.data(), name.size());
  // The domain rules run before the file-name rules, so a name that breaks both is described by
  // the domain rule.
  if (auto problem = check_domain_name(field)) return describe(*problem, field.size());
  if (name.find('/') != std::string::npos) return "holds a '/'; a guest name is the name of its file";
  // front() is reached only for a non-empty name, since the empty case returned first.
  if (name.front() == '.') return "starts with '.'; a guest name is the name of its file";
  // "web.json" is refused here, while "a.b" passes because only this exact suffix counts.
  if (name.ends_with(kDefinitionSuffix))
    return std::string("ends in ") + kDefinitionSuffix + ", which reads as a file name; leave it out";
  return std::nullopt;
}

Result<GuestDefinition, CtlError> parse_definition(const std::string& text, const std::string& origin,
                                                   const std::string& base_dir) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, which is
  // tested on the next line.
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return failed(origin + ": not valid JSON; check it with: python3 -m json.tool " + origin);
  if (!doc.is_object()) return failed(origin + ": a guest definition is one JSON object {...}");
  const Reader r{origin};
  // Top-level keys are checked before any value is read, so a misspelt key is reported even when a
  // required key is also missing.
  if (auto e = r.only(doc, "", {"name", "system", "domain", "image", "linux", "autostart", "state"})) return *e;

  GuestDefinition def;
  auto name = r.text(doc, "", "name", true);
  if (!name) return name.error();
  def.name = *name;
  if (auto problem = name_problem(def.name)) return r.refuse("name", *problem);
  // "system" and "domain" are both required paths, and each is written through its pointer into
  // `def`.
  for (auto [key, field] : {std::pair{"system", &def.system}, std::pair{"domain", &def.domain}}) {
    auto value = r.path(doc, "", key, true, base_dir);
    if (!value) return value.error();
    *field = *value;
  }

  // Only presence counts, whatever the value's type: both present or both absent gets the same
  // refusal, and a value of the wrong type is refused further on.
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
    // "initrd" and "cmdline" may be absent and then stay empty; cmdline is taken as plain text and
    // never resolved as a path.
    auto cmdline = r.text(linux, "linux.", "cmdline", false);
    if (!cmdline) return cmdline.error();
    def.linux_image = LinuxImage{*kernel, *dtb, *initrd, *cmdline};
  }
  // When "autostart" is absent, the default of false is kept.
  if (const auto it = doc.find("autostart"); it != doc.end()) {
    if (!it->is_boolean()) return r.refuse("autostart", "must be true or false (without quotes)");
    def.autostart = it->get<bool>();
  }
  if (const auto it = doc.find("state"); it != doc.end()) {
    // Comparing the JSON value with a literal matches only a string equal to it, so "Running",
    // "off" and false all fall through to the refusal.
    if (*it == "running") {
      def.state = GuestState::Running;
    } else if (*it == "stopped") {
      def.state = GuestState::Stopped;
    } else {
      return r.refuse("state", "must be \"running\" or \"stopped\"");
    }
  }
  return def;
}

Result<GuestDefinition, CtlError> read_definition_at(int dir_fd, const std::string& file, const std::string& origin,
                                                     bool no_links) {
  // The entry is judged before it is opened, so that no device is ever
  // opened, and again once open, since it may have been replaced between.
  struct stat st;
  // With `no_links` a link entry is looked at itself, so not_a_definition_file refuses it before
  // any open.
  if (::fstatat(dir_fd, file.c_str(), &st, no_links ? AT_SYMLINK_NOFOLLOW : 0) != 0)
    return failed(origin + ": cannot be read: " + os_error_text(errno));
  if (auto problem = not_a_definition_file(st)) return failed(origin + ": " + *problem);
  // O_NONBLOCK keeps a FIFO that replaced the file since the check from blocking the open while it
  // waits for a writer, and O_NOFOLLOW fails the open on a link swapped in.
  UniqueFd fd(::openat(dir_fd, file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_links ? O_NOFOLLOW : 0)));
  if (!fd.valid()) return failed(origin + ": cannot be read: " + os_error_text(errno));
  // fstat judges what was actually opened, catching an entry replaced between fstatat and openat.
  if (::fstat(fd.get(), &st) != 0) return failed(origin + ": cannot be read: " + os_error_text(errno));
  if (auto problem = not_a_definition_file(st)) return failed(origin + ": " + *problem);
  std::string text;
  // Reading one byte past the limit catches a file that grew after fstat: exactly 1048576 bytes
  // pass, and 1048577 are refused on the next line.
  if (Status s = read_at_most(fd.get(), kMaxDefinitionBytes + 1, &text); !s.ok())
    return failed(origin + ": cannot be read: " + s.message());
  if (text.size() > kMaxDefinitionBytes) return failed(origin + ": " + too_big());
  // Relative paths are taken from origin's directory, not from `file`, which is relative to
  // dir_fd.
  return parse_definition(text, origin, absolute_dir_of(origin));
}

Result<GuestDefinition, CtlError> read_definition_file(const std::string& path) {
  // AT_FDCWD with the path itself as origin, so messages and relative paths use the path as given,
  // and links are followed.
  return read_definition_at(AT_FDCWD, path, path, false);
}

bool same_guest(const GuestDefinition& a, const GuestDefinition& b) {
  // The optionals compare equal when both are empty or both hold equal values; autostart and state
  // are left out.
  return a.name == b.name && a.system == b.system && a.domain == b.domain && a.image == b.image &&
         a.linux_image == b.linux_image;
}

// Keys come out in insertion order: name, system, domain, then "image" or "linux" for whichever is
// set, and autostart. state is never written, and the output is indented by 2 and ends in a line
// feed.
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
  // autostart is written even when false, so the stored form always states it.
  doc["autostart"] = def.autostart;
  return doc.dump(2) + "\n";
}

std::string stored_definition_path(const std::string& name) {
  // The name is joined without checks; only a name that passes name_problem, which refuses '/' and
  // a leading '.', is sure to give a single entry inside kGuestDefinitionsDir.
  return std::string(kGuestDefinitionsDir) + "/" + name + kDefinitionSuffix;
}

CtlStatus store_definition(const GuestDefinition& def) {
  // Both levels, so that a fresh machine needs no preparation.
  const std::string dir = kGuestDefinitionsDir;
  // The parent is everything before the last '/'. It is created before the directory because mkdir
  // makes one level at a time, and EEXIST is accepted so a second store succeeds.
  const std::string parent = dir.substr(0, dir.rfind('/'));
  for (const std::string& d : {parent, dir}) {
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
      return failed("cannot create " + d + ": " + os_error_text(errno));
  }
  const std::string path = stored_definition_path(def.name);
  // An older definition of the same guest is replaced through write_file_atomically, with mode
  // 0644.
  if (Status s = write_file_atomically(path, definition_json(def), 0644); !s.ok())
    return failed(s.report());
  return done();
}

}  // namespace tarvex::ctl
