// The stored guests: the definitions directory, read so that no entry in
// it can hang, crash or mislead tarvexctl. A stored guest is known by its
// file: "NAME.json" is the guest NAME, whatever the file says inside.
// Entries whose names start with '.' or do not end in ".json" are not
// guests and are passed over; every other entry is a guest, valid or
// broken, and a broken one carries the reason in one line.
#ifndef TARVEX_CTL_STORED_GUESTS_H_
#define TARVEX_CTL_STORED_GUESTS_H_

#include <optional>
#include <string>
#include <vector>

#include "ctl/ctl_error.h"
#include "ctl/guest_definition.h"

namespace tarvex::ctl {

struct StoredGuest {
  std::string name;                    // the file's name less ".json"
  std::optional<GuestDefinition> def;  // set when the definition is valid
  std::string broken;                  // why it is not, when it is not: "PATH: ..."
};

// Every guest stored in `dir`, sorted by name; none when `dir` is missing.
// Each entry is judged without following links, and only regular files of
// at most kMaxDefinitionBytes are read; a file whose inner "name" differs
// from its file's is broken.
std::vector<StoredGuest> read_stored_guests(const std::string& dir);

// Whether "NAME.json" is an entry of the directory the listing shows (no
// '/' or NUL, no leading '.'), even when NAME breaks the name rule, so that
// an entry listed as broken can be looked at and removed by that name.
bool names_an_entry(const std::string& name);

// The guest `name` stored in `dir`, judged as above; nullopt when `name`
// names no entry or no entry "NAME.json" exists.
std::optional<StoredGuest> read_stored_guest(const std::string& dir, const std::string& name);

// The valid stored definition of `name` in kGuestDefinitionsDir, or one
// line saying why there is none: a name that is no guest name, "no guest
// named ... is defined", or the broken entry's reason.
Result<GuestDefinition, CtlError> load_stored(const std::string& name);

}  // namespace tarvex::ctl

#endif  // TARVEX_CTL_STORED_GUESTS_H_
