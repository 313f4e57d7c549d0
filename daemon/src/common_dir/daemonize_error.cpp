// Every variant is described by one row of a table: its name and its message
// prefix. The message is the prefix followed by the payload fields joined
// with ": "; the debugging form is the name with the fields in parentheses.
#include <array>

#include "daemon/src/common_dir/daemonize.h"
#include "daemon/src/common_dir/text_escape.h"

namespace tarvex {
namespace {

// A row's name feeds debug() and its prefix feeds message(); each prefix already ends with the
// text that leads into the first field, or stands alone for a kind built with no fields.
struct VariantText {
  const char* name;
  const char* prefix;
};

// row() indexes this table by the numeric value of Kind, so the rows must stay in the enum's
// declaration order and one per Kind; a new Kind needs its row at the same position.
constexpr std::array<VariantText, 16> kVariants = {{
    {"WorkDirNotAbsolute", "working directory is not absolute: "},
    {"WorkDirNotExists", "working directory does not exist: "},
    {"WorkDirNotDir", "working directory is not a directory: "},
    {"ForkFailed", "fork failed: "},
    {"FailedSetWorkDir", "failed to set current directory to "},
    {"FailedToSetUser", "failed to set user to UID "},
    {"FailedToSetsid", "failed to setsid(): "},
    {"FailedToReopen", "failed to reopen "},
    {"FailedCreatePidfile", "failed to create pid file: "},
    {"AlreadyRunning", "another daemon is already locking pidfile"},
    {"ErrorLockingPidfile", "error locking pidfile: "},
    {"FailedToWritePidfile", "error writing pidfile: "},
    {"FailedToReadPidfile", "error reading pidfile: "},
    {"FailedToOpenPidfile", "error opening pidfile: "},
    {"InvalidUmask", "invalid umask provided: "},
    {"NoDaemonFound", "no existing daemon was found"},
}};

// The cast turns the enumerator into its position, e.g. ForkFailed, the fourth enumerator (value
// 3), selects the row with prefix "fork failed: ".
const VariantText& row(DaemonizeError::Kind kind) { return kVariants[static_cast<std::size_t>(kind)]; }

// The message form: text fields appear unchanged and numeric fields in decimal.
std::string plain(const DaemonizeError::Field& field) {
  if (const auto* text = std::get_if<std::string>(&field)) return *text;
  return std::to_string(std::get<uint64_t>(field));
}

// The debugging form differs from plain() only for text, which goes through quote_debug so that
// text and numbers stay distinguishable inside the parentheses.
std::string debug_field(const DaemonizeError::Field& field) {
  if (const auto* text = std::get_if<std::string>(&field)) return quote_debug(*text);
  return std::to_string(std::get<uint64_t>(field));
}

}  // namespace

using K = DaemonizeError::Kind;

DaemonizeError DaemonizeError::work_dir_not_absolute(std::string path) {
  return {K::WorkDirNotAbsolute, {std::move(path)}};
}
DaemonizeError DaemonizeError::work_dir_not_exists(std::string path) {
  return {K::WorkDirNotExists, {std::move(path)}};
}
DaemonizeError DaemonizeError::work_dir_not_dir(std::string path) {
  return {K::WorkDirNotDir, {std::move(path)}};
}
DaemonizeError DaemonizeError::fork_failed(std::string errno_text) {
  return {K::ForkFailed, {std::move(errno_text)}};
}
DaemonizeError DaemonizeError::failed_set_work_dir(std::string directory, std::string error) {
  return {K::FailedSetWorkDir, {std::move(directory), std::move(error)}};
}
// The uid is widened to uint64_t because that is Field's only numeric alternative; it prints in
// decimal in both forms.
DaemonizeError DaemonizeError::failed_to_set_user(uint32_t uid, std::string error) {
  return {K::FailedToSetUser, {uint64_t{uid}, std::move(error)}};
}
DaemonizeError DaemonizeError::failed_to_setsid(std::string errno_text) {
  return {K::FailedToSetsid, {std::move(errno_text)}};
}
DaemonizeError DaemonizeError::failed_to_reopen(std::string target, std::string error) {
  return {K::FailedToReopen, {std::move(target), std::move(error)}};
}
DaemonizeError DaemonizeError::failed_create_pidfile(std::string text) {
  return {K::FailedCreatePidfile, {std::move(text)}};
}
DaemonizeError DaemonizeError::already_running() { return {K::AlreadyRunning, {}}; }
DaemonizeError DaemonizeError::error_locking_pidfile(std::string text) {
  return {K::ErrorLockingPidfile, {std::move(text)}};
}
DaemonizeError DaemonizeError::failed_to_write_pidfile(std::string text) {
  return {K::FailedToWritePidfile, {std::move(text)}};
}
DaemonizeError DaemonizeError::failed_to_read_pidfile(std::string text) {
  return {K::FailedToReadPidfile, {std::move(text)}};
}
DaemonizeError DaemonizeError::failed_to_open_pidfile(std::string text) {
  return {K::FailedToOpenPidfile, {std::move(text)}};
}
DaemonizeError DaemonizeError::invalid_umask(uint16_t mask) {
  return {K::InvalidUmask, {uint64_t{mask}}};
}
DaemonizeError DaemonizeError::no_daemon_found() { return {K::NoDaemonFound, {}}; }

// Fields are joined with ": " only between them, since the prefix leads into the first one. For
// example, failed_set_work_dir("/srv", "No such file or directory") gives "failed to set current
// directory to /srv: No such file or directory".
std::string DaemonizeError::message() const {
  std::string out = row(kind_).prefix;
  for (std::size_t i = 0; i < fields_.size(); ++i) out += (i ? ": " : "") + plain(fields_[i]);
  return out;
}

// A kind with no fields prints its bare name, e.g. "AlreadyRunning". Otherwise, with 1000 and an
// error text, failed_to_set_user gives "FailedToSetUser(1000, " followed by the quoted text and
// ")".
std::string DaemonizeError::debug() const {
  std::string out = row(kind_).name;
  if (fields_.empty()) return out;
  out += "(";
  for (std::size_t i = 0; i < fields_.size(); ++i) out += (i ? ", " : "") + debug_field(fields_[i]);
  return out + ")";
}

}  // namespace tarvex
