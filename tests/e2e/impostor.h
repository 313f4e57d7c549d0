// A fake daemon run by user nobody at the control socket's path, as any
// local user could listen there while the daemon is down.
#ifndef TARVEX_TESTS_E2E_IMPOSTOR_H_
#define TARVEX_TESTS_E2E_IMPOSTOR_H_

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvex::test {

inline constexpr uid_t kNobody = 65534;

// A fake daemon run by user nobody at `path`: it answers every message with
// result 0, as a daemon that accepts everything would, and after each
// connection reports on a pipe how many connections and bytes it has had.
class Impostor {
 public:
  struct Tally {
    uint64_t connections = 0;
    uint64_t bytes = 0;
  };

  explicit Impostor(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      serve(path, fds[1]);
    }
    ::close(fds[1]);
    report_ = fds[0];
    ::fcntl(report_, F_SETFL, O_NONBLOCK);
  }
  ~Impostor() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(report_);
  }
  Impostor(const Impostor&) = delete;
  Impostor& operator=(const Impostor&) = delete;

  pid_t pid() const { return pid_; }

  // The latest report.
  Tally tally() {
    Tally t;
    while (::read(report_, &t, sizeof t) == static_cast<ssize_t>(sizeof t)) last_ = t;
    return last_;
  }

 private:
  // In the child: system calls only, then _exit.
  [[noreturn]] static void serve(const std::string& path, int report) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(10);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0)
      ::_exit(11);
    Tally tally;
    for (;;) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) continue;
      const timeval limit{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      uint8_t buffer[4096];
      uint64_t got = 0;
      bool answered = false;
      for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;) {
        got += static_cast<uint64_t>(n);
        // A whole header arrived: acknowledge it at once, result 0.
        if (!answered && got >= 64) {
          const uint8_t ack[16] = {};
          answered = ::write(conn, ack, sizeof ack) == sizeof ack;
        }
      }
      ::close(conn);
      ++tally.connections;
      tally.bytes += got;
      if (::write(report, &tally, sizeof tally) != sizeof tally) ::_exit(12);
    }
  }

  pid_t pid_ = -1;
  int report_ = -1;
  Tally last_;
};

inline uid_t owner_of(const std::string& path, mode_t* mode = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  if (mode) *mode = st.st_mode & 07777;
  return st.st_uid;
}

// The name the passwd database gives uid 65534, or the number.
inline std::string nobody_name() {
  const passwd* entry = ::getpwuid(kNobody);
  return entry ? entry->pw_name : std::to_string(kNobody);
}

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_E2E_IMPOSTOR_H_
