/*
 * Reads the driver's per-domain sysfs attributes and lists the domains directory. DomainSysfsDir
 * opens a domain's directory once with O_PATH and keeps the errno of a failed open, so every later
 * read reports it. Each read opens the attribute relative to that directory and reads it in
 * page-sized chunks until a short read. read_name and read_value trim the bytes with name_text or
 * value_text. scan_domain_entries walks the directory with readdir and hands each entry to a
 * callback.
 */
#include "daemon/src/lib/domain_sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "daemon/src/lib/fixed_paths.h"

namespace tarvex {
namespace {

// The explicit length keeps the NUL byte in the set; a plain literal would end at it.
constexpr std::string_view kLineEnd("\n\0", 2);
constexpr std::string_view kTrailingSpace(" \t\n\v\f\r\0", 7);

// A sysfs attribute fits in one page of the running kernel (4, 16 or 64
// KiB on arm64), so one read of a page normally takes it whole; a longer
// file (possible outside sysfs) is read on to its end.
std::size_t attribute_read_size() {
  // Static, so sysconf runs once per process.
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::string drop_trailing(std::string text, std::string_view bytes) {
  // npos means every byte belongs to the set, and erase(0) then empties the text. For example,
  // "vm1 \n\0" trimmed by kLineEnd becomes "vm1 ".
  const std::size_t end = text.find_last_not_of(bytes);
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

// Deleter for unique_ptr, so closedir runs on every return path.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string name_text(std::string bytes) { return drop_trailing(std::move(bytes), kLineEnd); }
std::string value_text(std::string bytes) { return drop_trailing(std::move(bytes), kTrailingSpace); }

// open_error_ is initialised right after dir_, which is declared first, so it reads the errno of
// this open before any other call can change it.
DomainSysfsDir::DomainSysfsDir(uint32_t id)
    : dir_(::open((DOMAINS_SYSFS_DIR + std::to_string(id)).c_str(),
                  O_PATH | O_DIRECTORY | O_CLOEXEC)),
      open_error_(dir_.valid() ? 0 : errno) {}

Result<std::string> DomainSysfsDir::read(const std::string& attribute) const {
  if (!dir_.valid()) return Status::FromErrno(open_error_);
  UniqueFd fd(::openat(dir_.get(), attribute.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno(errno);
  const std::size_t chunk = attribute_read_size();
  std::string text;
  for (;;) {
    const std::size_t have = text.size();
    // Grows the string by one chunk and reads straight into its new tail.
    text.resize(have + chunk);
    const ssize_t n = ::read(fd.get(), text.data() + have, chunk);
    if (n < 0) {
      const int error = errno;
      // Shrinks the string back so a failed read leaves no unused bytes. On EINTR the same read is
      // retried.
      text.resize(have);
      if (error == EINTR) continue;
      return Status::FromErrno(error);
    }
    text.resize(have + static_cast<std::size_t>(n));
    // A short read, including 0 at end of file, ends the loop. A 10-byte attribute with 4096-byte
    // pages takes one read, while a file of exactly 4096 bytes needs a second read that returns 0.
    if (static_cast<std::size_t>(n) < chunk) return text;
  }
}

Result<std::string> DomainSysfsDir::read_name() const {
  Result<std::string> bytes = read("name");
  // A failure is passed on unchanged.
  if (!bytes) return bytes;
  return name_text(std::move(bytes).value());
}

Result<std::string> DomainSysfsDir::read_value(const std::string& attribute) const {
  Result<std::string> bytes = read(attribute);
  if (!bytes) return bytes;
  return value_text(std::move(bytes).value());
}

Status scan_domain_entries(const std::function<bool(const DomainDirEntry&)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(DOMAINS_SYSFS_DIR));
  if (!dir) return Status::FromErrno(errno);
  for (;;) {
    // readdir returns null both at the end and on error, so clearing errno first is the only way
    // to tell the two apart.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      // readdir cannot go on after an error, so the failed entry is the last.
      if (errno != 0) visit(DomainDirEntry{false, {}});
      return Status::OK();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A false from the callback stops the listing, and this still counts as success.
    if (!visit(DomainDirEntry{true, std::string(name)})) return Status::OK();
  }
}

}  // namespace tarvex
