// The result of `tarvex-config check`: one line per check, in the order
// the programs apply them, each passed or failed, with indented detail
// lines saying by how much.
#ifndef TARVEX_TOOLS_CONFIG_CHECK_REPORT_H_
#define TARVEX_TOOLS_CONFIG_CHECK_REPORT_H_

#include <string>
#include <vector>

namespace tarvex::configtool {

struct CheckLine {
  bool ok;
  std::string text;
  std::vector<std::string> details;
};

struct CheckReport {
  std::vector<CheckLine> lines;

  void pass(std::string text, std::vector<std::string> details = {}) {
    lines.push_back({true, std::move(text), std::move(details)});
  }
  void fail(std::string text, std::vector<std::string> details = {}) {
    lines.push_back({false, std::move(text), std::move(details)});
  }
  bool accepted() const {
    for (const CheckLine& l : lines)
      if (!l.ok) return false;
    return true;
  }
  // "ok   <text>" / "FAIL <text>", details indented under it.
  std::string text() const {
    std::string out;
    for (const CheckLine& l : lines) {
      out += (l.ok ? "ok   " : "FAIL ") + l.text + "\n";
      for (const std::string& d : l.details) out += "       " + d + "\n";
    }
    return out;
  }
};

}  // namespace tarvex::configtool

#endif  // TARVEX_TOOLS_CONFIG_CHECK_REPORT_H_
