// A line of /proc/locks reads
//   "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
// with major and minor in hex and the inode in decimal; a process waiting
// for the lock is listed as "<n>: -> FLOCK ..." under the holder. The file
// is matched by device and inode, as the table names no paths.
//
// The table keeps the pid of the process that took the lock, and a lock
// passes to a child across fork: a daemon that detached is listed under
// its starting process, which has exited. So the listed pid is named only
// while that process still has the file open; otherwise the process that
// has it open is looked up in /proc/<pid>/fd (where permissions allow).
#include "daemon/src/common_dir/lock_holder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "daemon/src/lib/file_read.h"

namespace tarvex {
namespace {

constexpr char kLockTable[] = "/proc/locks";

enum class OpenState { Yes, No, Unknown };

// Whether process `pid` has the file (dev, ino) open; Unknown when its
// descriptors cannot be listed by this user, No also when it is gone.
OpenState has_open(pid_t pid, dev_t dev, ino_t ino) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return errno == ENOENT ? OpenState::No : OpenState::Unknown;
  OpenState state = OpenState::No;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (entry->d_name[0] == '.' || ::stat((fd_dir + "/" + entry->d_name).c_str(), &st) != 0) continue;
    if (st.st_dev == dev && st.st_ino == ino) {
      state = OpenState::Yes;
      break;
    }
  }
  ::closedir(dir);
  return state;
}

// The process that holds the lock the table lists under `listed`, or 0.
pid_t live_holder(pid_t listed, dev_t dev, ino_t ino) {
  if (listed > 0 && has_open(listed, dev, ino) != OpenState::No) return listed;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // This process has the file open too: it is the one asking.
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    if (has_open(static_cast<pid_t>(pid), dev, ino) == OpenState::Yes) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

LockHolder find_flock_holder(std::string_view table, dev_t dev, ino_t ino) {
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, file;
    long long pid = 0;
    if (!(words >> number >> kind) || kind != "FLOCK") continue;  // also skips "->"
    if (!(words >> mode >> access >> pid >> file)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    char tail = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu%c", &major, &minor, &inode, &tail) != 3) continue;
    if (makedev(major, minor) != dev || inode != ino) continue;
    return {true, pid > 0 ? static_cast<pid_t>(pid) : 0};
  }
  return {};
}

std::optional<LockHolder> flock_holder_of(dev_t dev, ino_t ino) {
  std::optional<std::vector<uint8_t>> table = read_whole_file(kLockTable);
  if (!table) return std::nullopt;
  LockHolder holder = find_flock_holder(
      std::string_view(reinterpret_cast<const char*>(table->data()), table->size()), dev, ino);
  if (holder.held) holder.pid = live_holder(holder.pid, dev, ino);
  return holder;
}

}  // namespace tarvex
