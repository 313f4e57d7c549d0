// Shared fixture of the status commands' end-to-end tests: the tool run in
// a sandbox (CliTest) and readers for the tables "display" prints.
#ifndef TARVEX_TESTS_E2E_STATUS_FIXTURE_H_
#define TARVEX_TESTS_E2E_STATUS_FIXTURE_H_

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/cli_fixture.h"

namespace tarvex::test {

// The header row of "display", trailing padding included.
inline constexpr char kDomainTableHeader[] =
    "ID      Name                    State             Assigned CPUs           Failed CPUs     "
    "        \n";

// `text` left-aligned in `width` columns.
inline std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Reads one JSON document with Python's json module, an independent
// parser, and prints every value on a line of its own: its path, "=", and
// the value as json.dumps writes it (lists of plain values whole, on one
// line without spaces). Trailing text after the document is an error.
inline constexpr char kFlattenJson[] = R"(
import json, sys
def walk(path, value):
    if isinstance(value, dict):
        for key, item in value.items():
            walk(path + "." + key, item)
    elif isinstance(value, list) and any(isinstance(v, (dict, list)) for v in value):
        for i, item in enumerate(value):
            walk(path + "[" + str(i) + "]", item)
    else:
        print(path + "=" + json.dumps(value, separators=(",", ":")))
walk("", json.loads(sys.stdin.read()))
)";

class StatusTest : public CliTest {
 protected:
  // The flattened lines of `document` (kFlattenJson); "not JSON" when the
  // parser refuses it.
  static std::string flatten_json(const std::string& document) {
    RunOptions options;
    options.stdin_text = document;
    const RunResult r = run({"/usr/bin/python3", "-c", kFlattenJson}, options);
    return r.exit_status == 0 ? r.out : "not JSON: " + r.err;
  }

  // The rows of a "display" output under its header, sorted: the tool lists
  // them in directory order, which the file system chooses.
  static std::vector<std::string> sorted_table_rows(const RunResult& r) {
    const std::string body = after_parse_args(r);
    EXPECT_EQ(body.rfind(kDomainTableHeader, 0), 0u) << body;
    std::vector<std::string> rows;
    std::size_t at = std::min(body.size(), sizeof kDomainTableHeader - 1);
    while (at < body.size()) {
      const std::size_t eol = body.find('\n', at);
      if (eol == std::string::npos) {
        rows.push_back(body.substr(at));
        break;
      }
      rows.push_back(body.substr(at, eol + 1 - at));
      at = eol + 1;
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_E2E_STATUS_FIXTURE_H_
