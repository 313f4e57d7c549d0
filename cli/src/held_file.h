// A file opened once and held from the check of its contents to their
// send, so that what was checked is what goes out. A path renamed over in
// between leaves the held descriptor on the file that was checked; a file
// changed in place (truncated, grown, rewritten) is caught by its stamp:
// size and modification time read at the opening and compared before and
// after a send. What the stamp cannot see is a rewrite that keeps the size
// and lands within the same tick of the file system's clock as the
// opening, or whose writer sets the modification time back.
#ifndef TARVEX_CLI_HELD_FILE_H_
#define TARVEX_CLI_HELD_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/src/lib/status.h"
#include "daemon/src/lib/unique_fd.h"

namespace tarvex {

class HeldFile {
 public:
  HeldFile() = default;  // holds nothing

  // Opens `path` read-only and notes its stamp; the errno of the open (or
  // of the fstat) otherwise.
  static Result<HeldFile> open(const std::string& path);

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Whether it was a regular file when opened, and its size then.
  bool regular() const { return S_ISREG(at_open_.st_mode); }
  uint64_t size() const { return static_cast<uint64_t>(at_open_.st_size); }

  // nullopt while the file is as it was opened; otherwise how it differs,
  // e.g. "5000 bytes when checked, 3000000 now" or "changed in place,
  // still 5000 bytes". REQUIRES: held().
  std::optional<std::string> change() const;

  // Puts the offset back at the start, where a send reads from; the
  // lseek's errno otherwise. REQUIRES: held().
  Status rewind() const;

 private:
  UniqueFd fd_;
  std::string path_;
  struct stat at_open_ {};
};

}  // namespace tarvex

#endif  // TARVEX_CLI_HELD_FILE_H_
