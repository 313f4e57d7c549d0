// Each call works in a private temporary directory that is removed again,
// so tests running in parallel never share a file.
#include "tests/support/dt_tools.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tarvex::test {
namespace {

// Only trailing newlines and spaces are removed: "0x1 0x2\n" becomes "0x1 0x2", while leading
// blanks and tabs stay.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Bytes read_bytes(const std::string& path) {
  // Binary mode keeps every byte as stored; the iterator pair reads the file to its end.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes dtc_compile_file(const std::string& path) {
  TempDir dir("tvx-dt");
  // -q keeps warnings out of r.err, so only a refusal's message reaches the exception; the blob is
  // read back before dir is removed.
  const RunResult r = run({"dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dir.file("out.dtb"), path});
  if (r.exit_status != 0) throw std::runtime_error("dtc refused " + path + ": " + r.err);
  return read_bytes(dir.file("out.dtb"));
}

Bytes dtc_compile(const std::string& dts_text) {
  TempDir dir("tvx-dt");
  // dtc is given the source as a file, so the text is written into the private directory first.
  write_file(dir.file("in.dts"), dts_text);
  return dtc_compile_file(dir.file("in.dts"));
}

DtcDecode dtc_decode(const Bytes& blob) {
  TempDir dir("tvx-dt");
  write_bytes(dir.file("in.dtb"), blob);
  const RunResult r = run({"dtc", "-q", "-I", "dtb", "-O", "dts", dir.file("in.dtb")});
  // On success the decoded source is dtc's standard output; on failure it is dtc's standard error.
  return r.exit_status == 0 ? DtcDecode{true, r.out} : DtcDecode{false, r.err};
}

std::vector<std::string> fdtget_all(const Bytes& blob,
                                    const std::vector<std::pair<std::string, std::string>>& pairs,
                                    const std::string& type) {
  TempDir dir("tvx-dt");
  write_bytes(dir.file("in.dtb"), blob);
  // One argv carries every pair, and fdtget prints one line per pair in the same order.
  std::vector<std::string> argv{"fdtget", "-t", type, dir.file("in.dtb")};
  for (const auto& [node, prop] : pairs) {
    argv.push_back(node);
    argv.push_back(prop);
  }
  const RunResult r = run(argv);
  // A single message entry keeps the result non-empty, so fdtget()'s front() is always valid.
  if (r.exit_status != 0) return {"<fdtget failed: " + trim(r.err) + ">"};
  std::vector<std::string> lines;
  std::size_t pos = 0;
  const std::string out = trim(r.out);
  // With <=, empty output still yields one empty line; "1\n2" yields "1" and "2", and trim() has
  // already removed the final newline that would add an empty entry.
  while (pos <= out.size()) {
    const std::size_t end = std::min(out.find('\n', pos), out.size());
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string fdtget(const Bytes& blob, const std::string& node, const std::string& prop,
                   const std::string& type) {
  // fdtget_all always returns at least one line: one entry on failure, and the loop runs at least
  // once on success.
  return fdtget_all(blob, {{node, prop}}, type).front();
}

}  // namespace tarvex::test
