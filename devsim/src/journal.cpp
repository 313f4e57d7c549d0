/*
 * Formats the request journal's lines and appends them to the sandbox's journal file. A handler
 * fills a JournalFields with key-value fragments. journal_line puts those fragments after the
 * fixed request, cmd, result and errno members and closes the object. append_journal then writes
 * the finished line.
 */
#include "devsim/src/journal.h"

#include <cstdio>

#include "devsim/src/redirect.h"
#include "devsim/src/sys_file.h"

namespace tarvex::devsim {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string hex(std::uint64_t number) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(number));
  return buf;
}

}  // namespace

void JournalFields::add(std::string_view key, std::string_view text) {
  json_ += "," + quoted(key) + ":" + quoted(text);
}

void JournalFields::add(std::string_view key, std::uint64_t number) {
  json_ += "," + quoted(key) + ":" + std::to_string(number);
}

void JournalFields::add_hex(std::string_view key, std::uint64_t number) { add(key, hex(number)); }

std::string journal_line(std::string_view request, unsigned long cmd, long long result,
                         std::string_view errno_name, const JournalFields& fields) {
  return "{\"request\":" + quoted(request) + ",\"cmd\":" + quoted(hex(cmd)) +
         ",\"result\":" + std::to_string(result) + ",\"errno\":" + quoted(errno_name) +
         fields.json() + "}\n";
}

void append_journal(const std::string& line) {
  // Without a sandbox path the line is dropped.
  PathBuffer path;
  if (sandbox_path("/devsim/journal.jsonl", path)) append_file(path.text, line);
}

}  // namespace tarvex::devsim
