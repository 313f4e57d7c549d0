// The request journal: one JSON object per line in devsim/journal.jsonl,
// "request", "cmd", "result", "errno", then the decoded record fields in
// the order the request's handler added them.
#ifndef TARVEX_DEVSIM_JOURNAL_H_
#define TARVEX_DEVSIM_JOURNAL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::devsim {

class JournalFields {
 public:
  void add(std::string_view key, std::string_view text);  // a JSON string
  void add(std::string_view key, std::uint64_t number);   // a JSON number
  void add_hex(std::string_view key, std::uint64_t number);  // "0x..." string
  const std::string& json() const { return json_; }  // ",\"k\":v..." or ""

 private:
  std::string json_;
};

// The complete line, newline included.
std::string journal_line(std::string_view request, unsigned long cmd, long long result,
                         std::string_view errno_name, const JournalFields& fields);

// Appends to the active sandbox's journal.
void append_journal(const std::string& line);

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_JOURNAL_H_
