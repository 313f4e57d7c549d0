// A reader for the flat JSON objects of the devsim journal: string values
// (with the usual escapes) and bare numbers, nothing nested.
#include <stdexcept>

#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

// s_ is a reference, so a parser must not outlive its line; parse_journal builds one per line and
// uses it at once.
class LineParser {
 public:
  explicit LineParser(const std::string& line) : s_(line) {}

  std::map<std::string, std::string> object() {
    std::map<std::string, std::string> out;
    expect('{');
    skip_space();
    // "{}" yields an empty map; the comma expression steps past '}' before returning.
    if (peek() == '}') return ++pos_, out;
    for (;;) {
      std::string key = string();
      expect(':');
      skip_space();
      // A key that repeats keeps its last value.
      out[key] = peek() == '"' ? string() : bare();
      skip_space();
      if (peek() == '}') return ++pos_, out;
      expect(',');
    }
  }

 private:
  char peek() const {
    // Every read goes through peek(), so a truncated line throws instead of reading past its end.
    if (pos_ >= s_.size()) fail("unexpected end");
    return s_[pos_];
  }
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void expect(char c) {
    skip_space();
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  std::string bare() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ' ') ++pos_;
    if (pos_ == start) fail("empty value");
    return s_.substr(start, pos_ - start);
  }
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      char c = peek();
      ++pos_;
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = peek();
      ++pos_;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'u': {
          if (pos_ + 4 > s_.size()) fail("short \\u escape");
          out += static_cast<char>(std::stoi(s_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          break;
        }
        // Any other escape, such as \" or \\, stands for the character itself.
        default: out += e;
      }
    }
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("journal line: " + what + ": " + s_);
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<JournalEntry> parse_journal(const std::string& text) {
  std::vector<JournalEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines, including the one after a final newline, are skipped.
    if (line.empty()) continue;
    std::map<std::string, std::string> fields = LineParser(line).object();
    JournalEntry entry;
    entry.request = fields["request"];
    // operator[] yields an empty string for a missing key, and stoll throws on it, so every line
    // needs a result; a missing request or errno becomes empty.
    entry.result = std::stoll(fields["result"]);
    entry.errno_name = fields["errno"];
    // The three fixed keys are removed, so fields holds only the rest.
    for (const char* known : {"request", "result", "errno"}) fields.erase(known);
    entry.fields = std::move(fields);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace tarvex::test
