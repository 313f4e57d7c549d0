// A guest definition: one JSON object naming the two configuration files
// and either a plain image ("image": bin and vaddr) or a Linux boot set
// ("linux": kernel, dtb, initrd, cmdline), and whether the guest starts at
// boot, and the state apply brings it to. Relative paths are taken from the definition's own directory and
// stored absolute; unknown keys are refused, so a misspelt key never
// passes silently.
#ifndef TARVEX_CTL_GUEST_DEFINITION_H_
#define TARVEX_CTL_GUEST_DEFINITION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/ctl_error.h"

namespace tarvex::ctl {

struct PlainImage {
  std::string bin;
  std::string vaddr;  // as written, "0x..."
  bool operator==(const PlainImage&) const = default;
};

struct LinuxImage {
  std::string kernel;
  std::string dtb;
  std::string initrd;   // empty: none
  std::string cmdline;  // empty: none
  bool operator==(const LinuxImage&) const = default;
};

// What apply makes of a declared guest: running or stopped.
enum class GuestState { Running, Stopped };

struct GuestDefinition {
  std::string name;
  std::string system;
  std::string domain;
  std::optional<PlainImage> image;
  std::optional<LinuxImage> linux_image;
  bool autostart = false;
  // Read from "state" (default running); only apply acts on it, and it is
  // not stored: whether a guest runs is the board's to say.
  GuestState state = GuestState::Running;
};

// Whether `a` and `b` describe the same guest (name, files, image), apart
// from autostart and state.
bool same_guest(const GuestDefinition& a, const GuestDefinition& b);

// Parses the definition text read from `origin` (a path, for messages);
// relative paths are resolved against `base_dir`. Refuses, naming the key
// and the fix: bad JSON, unknown or missing keys, wrong types, both or
// neither of "image" and "linux", a name unfit for a domain or a file name.
Result<GuestDefinition, CtlError> parse_definition(const std::string& text, const std::string& origin,
                                                   const std::string& base_dir);

// A stored definition's file is its guest's name and this.
inline constexpr char kDefinitionSuffix[] = ".json";

// The largest definition file read; a larger one is refused unread.
inline constexpr std::size_t kMaxDefinitionBytes = 1 << 20;

// Reads and parses the definition file `file`, relative to the open
// directory `dir_fd` (AT_FDCWD: the current one); `origin` is its path,
// which names it in messages and whose directory relative paths in it are
// taken from. Only a regular file of at most kMaxDefinitionBytes is read,
// opened without waiting (a FIFO never blocks) and, with `no_links`,
// never through a symbolic link.
Result<GuestDefinition, CtlError> read_definition_at(int dir_fd, const std::string& file, const std::string& origin,
                                                     bool no_links);

// Reads and parses the definition file at `path`, following links.
Result<GuestDefinition, CtlError> read_definition_file(const std::string& path);

// The stored form: pretty-printed JSON, paths absolute, with "autostart".
std::string definition_json(const GuestDefinition& def);

// kGuestDefinitionsDir + "/" + name + ".json".
std::string stored_definition_path(const std::string& name);

// Writes the definition under kGuestDefinitionsDir (created when missing),
// replacing an older one atomically.
CtlStatus store_definition(const GuestDefinition& def);

// Whether `name` may name a stored guest, as a phrase after the name
// ("ends in .json; ..."): the domain name rules (it goes into a
// configuration's 32-byte field with its terminating zero byte, so at most
// 31 bytes, UTF-8, no control character or NUL) and a plain file name of
// its own (no '/', no leading '.', not ending in ".json", which would
// read as a file name). The one rule for every name an operator gives.
std::optional<std::string> name_problem(const std::string& name);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_GUEST_DEFINITION_H_
