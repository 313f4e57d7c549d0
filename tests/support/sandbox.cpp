#include "tests/support/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/process.h"

namespace tarvex::test {
namespace fs = std::filesystem;

Sandbox::Sandbox(const std::string& parent) {
  std::string name = parent + "/tvx.XXXXXX";
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed for the sandbox in " + parent);
  root_ = name;
  for (const char* dir : {"dev", "sys/devices/tarvex/domains", "lib/firmware", "tmp", "devsim"})
    fs::create_directories(path(dir));
  write_file(path("dev/tarvex"), "");
}

Sandbox::~Sandbox() {
  if (activated_) unsetenv("TARVEX_SIM_ROOT");
  if (std::getenv("TARVEX_KEEP_SANDBOX")) return;
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string Sandbox::path(const std::string& relative) const { return root_ + "/" + relative; }

std::map<std::string, std::string> Sandbox::env() const {
  const char* system_path = std::getenv("PATH");
  return {
      {"TARVEX_SIM_ROOT", root_},
      {"LD_PRELOAD", build_path("devsim/libtarvex_devsim.so")},
      {"PATH", source_path("devsim/bin") + ":" + (system_path ? system_path : "/usr/bin:/bin")},
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"},
  };
}

void Sandbox::activate() {
  setenv("TARVEX_SIM_ROOT", root_.c_str(), 1);
  activated_ = true;
}

std::vector<JournalEntry> Sandbox::journal() const {
  return parse_journal(read_text_file(path("devsim/journal.jsonl")));
}

std::vector<std::string> Sandbox::journal_requests() const {
  std::vector<std::string> names;
  for (const JournalEntry& entry : journal()) names.push_back(entry.request);
  return names;
}

void Sandbox::set_faults(const std::string& text) const { write_file(path("devsim/faults"), text); }

std::string Sandbox::read_guest(std::uint32_t domain_id, std::uint64_t guest_addr,
                                std::size_t len) const {
  std::string dir = path("devsim/guest/" + std::to_string(domain_id));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string stem = entry.path().stem().string();
    if (entry.path().extension() != ".img" || stem.size() != 16) continue;
    std::uint64_t start = std::stoull(stem, nullptr, 16);
    std::uint64_t size = entry.file_size();
    if (guest_addr < start || guest_addr - start > size || len > size - (guest_addr - start))
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(guest_addr - start));
    std::string bytes(len, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(len));
    if (static_cast<std::size_t>(in.gcount()) != len) break;
    return bytes;
  }
  throw std::runtime_error("no guest image of domain " + std::to_string(domain_id) +
                           " holds the range at " + std::to_string(guest_addr));
}

void Sandbox::remove_device() const { fs::remove(path("dev/tarvex")); }

}  // namespace tarvex::test
