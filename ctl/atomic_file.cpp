/*
 * Replaces a file as a whole. The bytes go to a hidden temporary file in the target's own
 * directory, written in a loop that survives short and interrupted writes. The temporary is then
 * given the requested mode, synced and renamed over the target, so the path names either the old
 * file or the complete new one. Any failure after the temporary exists unlinks it and returns an
 * errno-based Status.
 */
#include "ctl/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/src/lib/unique_fd.h"

namespace tarvex::ctl {

Status write_file_atomically(const std::string& path, const std::string& bytes, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary lives in the target's directory so that rename stays on one filesystem. Example:
  // "/srv/m/tarvex.prom" written by pid 412 uses "/srv/m/.tarvex.prom.412.tmp"; a bare "x.prom"
  // uses "./.x.prom.412.tmp".
  const std::string temp = dir + "/." + base + "." + std::to_string(::getpid()) + ".tmp";

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Status::FromErrno(errno).context("cannot create " + temp);
  auto fail_with = [&](const std::string& what) {
    // errno is read before unlink runs, so the Status names the call that failed, not the cleanup.
    Status error = Status::FromErrno(errno).context(what);
    ::unlink(temp.c_str());
    return error;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried; a short write continues from `done`, so every
    // byte is written even when each call takes only part.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with("cannot write " + temp);
    done += static_cast<std::size_t>(n);
  }
  // The mode asked for, whatever the umask took away.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return fail_with("cannot write " + temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail_with("cannot replace " + path);
  return Status::OK();
}

}  // namespace tarvex::ctl
