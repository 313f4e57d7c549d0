/*
 * Parses fault entries and tells, for a request and its call number, which errno or end signal it
 * gets. parse_faults splits text at commas and newlines and keeps only the entries parse_entry
 * accepts. active_faults appends the sandbox file's entries after the environment's.
 * injected_error and injected_signal each return the first matching entry of their own kind, so an
 * earlier entry wins over a later one, and an environment entry wins over a file entry.
 */
#include "devsim/src/faults.h"

#include <charconv>
#include <csignal>
#include <cstdlib>

#include "devsim/src/errno_names.h"
#include "devsim/src/redirect.h"
#include "devsim/src/sys_file.h"

namespace tarvex::devsim {
namespace {

constexpr std::string_view kKillName = "KILL";
constexpr std::string_view kStopName = "STOP";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool parse_entry(std::string_view entry, Fault& fault) {
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  // The request name is everything before the first '=', trimmed; a later '=' stays in the error
  // part and makes its name unknown.
  fault.request = std::string(trim(entry.substr(0, eq)));
  std::string_view error = trim(entry.substr(eq + 1));
  std::size_t at = error.find('@');
  if (at != std::string_view::npos) {
    std::string_view count = error.substr(at + 1);
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), fault.nth);
    // A count that is empty, not all digits, such as "two" or "3x", or 0 rejects the entry, since
    // nth 0 means every call.
    if (ec != std::errc() || end != count.data() + count.size() || fault.nth == 0) return false;
    error = error.substr(0, at);
  }
  // KILL and STOP leave error at 0; any other name must be a known errno, so an unknown word such
  // as "CONT" makes the entry fail.
  fault.end_signal = error == kKillName ? SIGKILL : error == kStopName ? SIGSTOP : 0;
  fault.error = fault.end_signal != 0 ? 0 : errno_from_name(error);
  return !fault.request.empty() && (fault.end_signal != 0 || fault.error != 0);
}

}  // namespace

std::vector<Fault> parse_faults(std::string_view text) {
  std::vector<Fault> faults;
  while (!text.empty()) {
    std::size_t end = text.find_first_of(",\n");
    std::string_view entry = trim(text.substr(0, end));
    // Past the last separator text becomes empty; a trailing newline leaves an empty entry, which
    // is skipped.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    Fault fault;
    if (!entry.empty() && entry.front() != '#' && parse_entry(entry, fault)) faults.push_back(fault);
  }
  return faults;
}

std::vector<Fault> active_faults() {
  std::vector<Fault> faults;
  if (const char* env = std::getenv("TARVEX_SIM_FAULTS")) faults = parse_faults(env);
  PathBuffer file;
  std::string text;
  if (sandbox_path("/devsim/faults", file) && read_file(file.text, text)) {
    std::vector<Fault> more = parse_faults(text);
    faults.insert(faults.end(), more.begin(), more.end());
  }
  return faults;
}

namespace {

bool applies(const Fault& fault, std::string_view request, std::uint64_t call) {
  // nth 0 matches every call of the request; otherwise only call number nth.
  return fault.request == request && (fault.nth == 0 || fault.nth == call);
}

}  // namespace

int injected_error(const std::vector<Fault>& faults, std::string_view request, std::uint64_t call) {
  for (const Fault& fault : faults)
    if (fault.end_signal == 0 && applies(fault, request, call)) return fault.error;
  return 0;
}

int injected_signal(const std::vector<Fault>& faults, std::string_view request, std::uint64_t call) {
  for (const Fault& fault : faults)
    if (fault.end_signal != 0 && applies(fault, request, call)) return fault.end_signal;
  return 0;
}

}  // namespace tarvex::devsim
