// A private temporary directory for one test: created under /tmp (or a
// given parent) with a unique name, removed with everything in it when the
// owner goes, so tests running in parallel never share a file. Every
// temporary file of the tests lives in one of these.
#ifndef TARVEX_TESTS_SUPPORT_TEMP_DIR_H_
#define TARVEX_TESTS_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarvex::test {

class TempDir {
 public:
  // <parent>/<prefix>.XXXXXX; keep the prefix short where unix socket
  // paths are made inside (107 bytes at most).
  explicit TempDir(const std::string& prefix = "tvx", const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/" + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Leaves the directory behind when the owner goes, for a look afterwards.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_SUPPORT_TEMP_DIR_H_
