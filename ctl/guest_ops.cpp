/*
 * Makes two single-guest changes and turns each outcome into a CtlStatus. stop_guest maps the
 * daemon's numeric destroy answer to a message. remove_stored unlinks the stored definition only
 * after the name has been checked to name an entry.
 */
#include "ctl/guest_ops.h"

#include <unistd.h>

#include <cerrno>

#include "ctl/guest_definition.h"
#include "ctl/stored_guests.h"
#include "daemon/src/common_dir/text_escape.h"

namespace tarvex::ctl {

CtlStatus stop_guest(const DaemonLink& link, const std::string& name) {
  auto answer = link.destroy(name);
  if (!answer) return answer.error();
  // The name is escaped once and quoted twice in each message, so a control character in it cannot
  // split the one-line report.
  const std::string shown = escape_controls(name);
  if (*answer == ack_result(AckResult::NotFound)) return failed("stop " + shown + ": no guest named \"" + shown + "\" is running");
  if (*answer != 0)
    return failed("stop " + shown + ": destroy failed: " + answer_in_words(*answer) + "; " + kDaemonLogHint +
                  "\nthe guest is left as it was");
  return done();
}

CtlStatus remove_stored(const std::string& name) {
  // The name is checked before the path is built, so a name that does not pass names_an_entry
  // never reaches unlink; when name_problem finds nothing, a generic phrase stands in.
  if (!names_an_entry(name)) {
    const auto problem = name_problem(name);
    return failed("the guest name \"" + name + "\" " + problem.value_or("names no stored definition"));
  }
  const std::string path = stored_definition_path(name);
  if (::unlink(path.c_str()) == 0) return done();
  if (errno == ENOENT) return failed("no guest named \"" + name + "\" is defined (see: tarvexctl list)");
  return failed("cannot remove " + path + ": " + os_error_text(errno));
}

}  // namespace tarvex::ctl
