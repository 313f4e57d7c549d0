// The directory is opened once and every entry is judged relative to that
// descriptor: its kind first (without following a link, so no device or
// FIFO is ever opened), then opened without following or waiting and
// judged again, then read up to the size limit and parsed, and last its
// inner name held against the file's.
#include "ctl/stored_guests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex::ctl {
namespace {

// The guest an entry of the directory names, if it names one.
std::optional<std::string> guest_of_entry(const std::string& file) {
  const std::string suffix = kDefinitionSuffix;
  if (file.front() == '.' || file.size() <= suffix.size() || !file.ends_with(suffix)) return std::nullopt;
  return file.substr(0, file.size() - suffix.size());
}

StoredGuest judge(int dir_fd, const std::string& dir, const std::string& name) {
  const std::string file = name + kDefinitionSuffix;
  const std::string path = dir + "/" + file;
  StoredGuest guest{name, std::nullopt, {}};
  if (auto problem = name_problem(name)) {
    guest.broken = path + ": the file's name does not make a guest name: \"" + name + "\" " + *problem;
    return guest;
  }
  auto def = read_definition_at(dir_fd, file, path, /*no_links=*/true);
  if (!def) {
    guest.broken = def.error().message;
  } else if (def->name != name) {
    guest.broken = path + ": the \"name\" inside is \"" + def->name + "\", but the file makes it the guest \"" +
                   name + "\"; edit the name inside or rename the file to " + def->name + kDefinitionSuffix;
  } else {
    guest.def = std::move(def.value());
  }
  return guest;
}

}  // namespace

std::vector<StoredGuest> read_stored_guests(const std::string& dir) {
  std::vector<StoredGuest> guests;
  const std::unique_ptr<DIR, int (*)(DIR*)> walk(::opendir(dir.c_str()), ::closedir);
  if (!walk) return guests;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(walk.get()))
    if (auto name = guest_of_entry(entry->d_name)) names.push_back(*name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) guests.push_back(judge(::dirfd(walk.get()), dir, name));
  return guests;
}

bool names_an_entry(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         guest_of_entry(name + kDefinitionSuffix).has_value();
}

std::optional<StoredGuest> read_stored_guest(const std::string& dir, const std::string& name) {
  if (!names_an_entry(name)) return std::nullopt;
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir_fd.valid() ||
      ::fstatat(dir_fd.get(), (name + kDefinitionSuffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return judge(dir_fd.get(), dir, name);
}

Result<GuestDefinition, CtlError> load_stored(const std::string& name) {
  if (auto problem = name_problem(name)) return failed("the guest name \"" + name + "\" " + *problem);
  auto guest = read_stored_guest(kGuestDefinitionsDir, name);
  if (!guest) return failed("no guest named \"" + name + "\" is defined (see: tarvexctl list)");
  if (!guest->def) return failed("the guest \"" + name + "\" is broken: " + guest->broken);
  return std::move(*guest->def);
}

}  // namespace tarvex::ctl
