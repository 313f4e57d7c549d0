// Redirection as the programs meet it: in this process (library preloaded)
// and in a /bin/sh child started with the sandbox's environment.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

// lstat does not follow links, so a symlink counts as present even when its target is missing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

sockaddr_un unix_address(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sun_path's size minus one bytes are copied, and the zero-initialised addr keeps the
  // last byte NUL.
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  return addr;
}

TEST(Redirect, FixedPathsLandInTheSandbox) {
  Sandbox sandbox;
  sandbox.activate();

  // The open succeeding shows the activated sandbox already has the device file, which the stat
  // checks below also rely on.
  int fd = ::open("/dev/tarvex", O_RDWR);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);

  FILE* lock = std::fopen("/tmp/tarvex_server_v2.lock", "w");
  ASSERT_NE(lock, nullptr);
  std::fclose(lock);
  // fopen goes through the same redirection as open, so the lock file appears only under the
  // sandbox root.
  EXPECT_TRUE(exists(sandbox.path("tmp/tarvex_server_v2.lock")));

  ASSERT_EQ(::mkdir("/tmp/tarvex_server", 0755), 0);
  // mkdir does not create parents, so this succeeding shows the sandbox already has
  // /sys/devices/tarvex/domains.
  ASSERT_EQ(::mkdir("/sys/devices/tarvex/domains/7", 0755), 0);
  DIR* dir = ::opendir("/sys/devices/tarvex/domains");
  ASSERT_NE(dir, nullptr);
  // Counting entries named "7" shows that opendir and readdir list the sandbox directory and see
  // the new entry exactly once.
  int seen = 0;
  while (dirent* entry = ::readdir(dir)) seen += std::strcmp(entry->d_name, "7") == 0;
  ::closedir(dir);
  EXPECT_EQ(seen, 1);

  // Both arguments of rename are rewritten, and here they fall under two different table prefixes.
  ASSERT_EQ(::rename("/tmp/tarvex_server_v2.lock", "/tmp/tarvex_server/moved"), 0);
  EXPECT_TRUE(exists(sandbox.path("tmp/tarvex_server/moved")));
  EXPECT_EQ(::unlink("/tmp/tarvex_server/moved"), 0);
  EXPECT_EQ(::rmdir("/tmp/tarvex_server"), 0);
  // After rmdir, the sandbox copy of the directory is gone.
  EXPECT_FALSE(exists(sandbox.path("tmp/tarvex_server")));

  // The daemon's state directory.
  ASSERT_EQ(::mkdir("/run/tarvex", 0700), 0);
  EXPECT_TRUE(exists(sandbox.path("run/tarvex")));
  EXPECT_EQ(::rmdir("/run/tarvex"), 0);

  // A name that only starts like a driver path is the machine's own.
  struct stat st;
  // "/dev/tarvexx" fails the whole-component match, so stat sees the machine's own path, which is
  // expected not to exist.
  EXPECT_EQ(::stat("/dev/tarvexx", &st), -1);
  // The sandbox's own absolute path is not a driver path and is used as given.
  EXPECT_EQ(::stat((sandbox.root() + "/dev/tarvex").c_str(), &st), 0);

  // The device file shows as the driver's node, a character device, to
  // every stat entry; its permissions stay the file's.
  struct statx stx;
  // The chmod uses the sandbox path directly, so only the permission bits change to 0640.
  ASSERT_EQ(::chmod(sandbox.path("dev/tarvex").c_str(), 0640), 0);
  const std::pair<const char*, std::function<mode_t()>> entries[] = {
      {"stat", [&] { return ::stat("/dev/tarvex", &st) == 0 ? st.st_mode : 0; }},
      {"lstat", [&] { return ::lstat("/dev/tarvex", &st) == 0 ? st.st_mode : 0; }},
      {"fstatat", [&] { return ::fstatat(AT_FDCWD, "/dev/tarvex", &st, 0) == 0 ? st.st_mode : 0; }},
      {"statx", [&] { return ::statx(AT_FDCWD, "/dev/tarvex", 0, STATX_MODE, &stx) == 0 ? mode_t{stx.stx_mode} : 0; }},
  };
  // Every stat entry must report S_IFCHR together with the 0640 set above.
  for (const auto& [name, mode_of] : entries) EXPECT_EQ(mode_of(), S_IFCHR | 0640) << name;

  // Once the device file is removed, opening the fixed path fails with ENOENT.
  sandbox.remove_device();
  EXPECT_EQ(::open("/dev/tarvex", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Every entry reaches a file that exists only in the sandbox.
TEST(Redirect, EachEntryRewritesItsPath) {
  Sandbox sandbox;
  sandbox.activate();
  // The eight-byte "firmware" text is the size that the stat and statx cases check.
  write_file(sandbox.path("lib/firmware/tarvex.bin"), "firmware");
  const char* link = "/usr/local/libexec/tarvex/link";
  std::filesystem::create_directories(sandbox.path("usr/local/libexec/tarvex"));
  write_file(sandbox.path("usr/local/libexec/tarvex/real.bin"), "");
  // The link has the relative target "real.bin", so readlink must return 8 bytes and realpath must
  // resolve inside the sandbox.
  ASSERT_EQ(::symlink("real.bin", sandbox.path("usr/local/libexec/tarvex/link").c_str()), 0);
  const char* file = "/lib/firmware/tarvex.bin";
  struct stat st;
  struct statx stx;
  char buf[PATH_MAX];
  // The cases run in order and share files: creat makes the socket file, truncate shrinks it,
  // renameat moves it into the directory mkdirat made, unlinkat removes it, and remove then
  // deletes the empty directory.
  struct Case {
    const char* entry;
    std::function<bool()> call;
  } cases[] = {
      {"open", [&] { int fd = ::open(file, O_RDONLY); return fd >= 0 && ::close(fd) == 0; }},
      {"open O_CREAT", [&] {
         int fd = ::open("/tmp/tarvex_server_v2.lock", O_RDWR | O_CREAT, 0600);
         return fd >= 0 && ::close(fd) == 0;
       }},
      {"openat", [&] { int fd = ::openat(AT_FDCWD, file, O_RDONLY); return fd >= 0 && ::close(fd) == 0; }},
      {"creat", [&] { int fd = ::creat("/tmp/tarvex_socket", 0600); return fd >= 0 && ::close(fd) == 0; }},
      {"fopen", [&] { FILE* f = std::fopen(file, "r"); return f && std::fclose(f) == 0; }},
      {"stat", [&] { return ::stat(file, &st) == 0 && st.st_size == 8; }},
      {"lstat", [&] { return ::lstat(link, &st) == 0 && S_ISLNK(st.st_mode); }},
      {"fstatat", [&] { return ::fstatat(AT_FDCWD, file, &st, 0) == 0; }},
      {"statx", [&] { return ::statx(AT_FDCWD, file, 0, STATX_SIZE, &stx) == 0 && stx.stx_size == 8; }},
      {"access", [&] { return ::access(file, R_OK) == 0; }},
      {"faccessat", [&] { return ::faccessat(AT_FDCWD, file, R_OK, 0) == 0; }},
      {"chmod", [&] { return ::chmod(file, 0600) == 0; }},
      {"fchmodat", [&] { return ::fchmodat(AT_FDCWD, file, 0644, 0) == 0; }},
      {"truncate", [&] { return ::truncate("/tmp/tarvex_socket", 3) == 0; }},
      {"readlink", [&] { return ::readlink(link, buf, sizeof buf) == 8; }},
      {"realpath", [&] {
         return ::realpath(link, buf) &&
                std::string(buf) == sandbox.path("usr/local/libexec/tarvex/real.bin");
       }},
      {"mkdirat", [&] { return ::mkdirat(AT_FDCWD, "/tmp/tarvex_server", 0700) == 0; }},
      {"chdir", [&] {
         char cwd[PATH_MAX];
         // getcwd after chdir must name the sandbox directory; the old working directory is
         // restored even on failure so later cases are unaffected.
         bool ok = ::getcwd(cwd, sizeof cwd) && ::chdir("/tmp/tarvex_server") == 0 &&
                   ::getcwd(buf, sizeof buf) && std::string(buf) == sandbox.path("tmp/tarvex_server");
         return ::chdir(cwd) == 0 && ok;
       }},
      {"renameat", [&] {
         return ::renameat(AT_FDCWD, "/tmp/tarvex_socket", AT_FDCWD, "/tmp/tarvex_server/s") == 0;
       }},
      {"unlinkat", [&] { return ::unlinkat(AT_FDCWD, "/tmp/tarvex_server/s", 0) == 0; }},
      {"remove", [&] { return std::remove("/tmp/tarvex_server") == 0; }},
  };
  // The errno printed on failure is whatever the failing call left behind.
  for (const Case& c : cases) EXPECT_TRUE(c.call()) << c.entry << ": " << std::strerror(errno);
  // The O_CREAT case leaves its lock file behind, while the remove case has deleted the directory.
  EXPECT_TRUE(exists(sandbox.path("tmp/tarvex_server_v2.lock")));
  EXPECT_FALSE(exists(sandbox.path("tmp/tarvex_server")));
}

TEST(Redirect, UnixSocketBindAndConnectMeetInTheSandbox) {
  Sandbox sandbox;
  sandbox.activate();
  int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = unix_address("/tmp/tarvex_socket");
  // bind's sockaddr path is rewritten too, so the socket node is made inside the sandbox.
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(server, 1), 0);
  EXPECT_TRUE(exists(sandbox.path("tmp/tarvex_socket")));

  int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // connect uses the same unrewritten address and reaches the listener only if it is rewritten the
  // same way.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ::close(client);
  ::close(server);
}

TEST(Redirect, NoSandboxMeansNoRedirection) {
  std::string root;
  {
    // The Sandbox is destroyed at the end of this block; the checks below show that the variable
    // is unset and the root is removed.
    Sandbox sandbox;
    root = sandbox.root();
    sandbox.activate();
  }
  // The sandbox undid its activation; the real path is not touched either.
  EXPECT_EQ(std::getenv("TARVEX_SIM_ROOT"), nullptr);
  struct stat st;
  EXPECT_NE(::stat(root.c_str(), &st), 0);
  // The machine's own path is used, and the check expects it not to resolve.
  EXPECT_EQ(::access("/tmp/tarvex_server_v2.lock/../x", F_OK), -1);
}

// A sandbox refuses to stand in for the machine's paths when they do not
// reach it, so a test never writes into the machine's own files.
TEST(Redirect, ActivationFailsWhereTheFixedPathsDoNotReachTheSandbox) {
  Sandbox sandbox;
  std::filesystem::remove_all(sandbox.path("sys"));  // the probe no longer resolves
  EXPECT_THROW(sandbox.activate(), std::runtime_error);
  EXPECT_EQ(std::getenv("TARVEX_SIM_ROOT"), nullptr);
}

TEST(Redirect, TooLongSandboxPathFailsCleanly) {
  Sandbox sandbox;
  // A root 200 characters deeper makes the rewritten socket path longer than sun_path (108 bytes
  // on Linux), so bind must fail with ENAMETOOLONG.
  std::string deep = sandbox.root() + "/" + std::string(200, 'd');
  // The variable is set directly rather than through activate, and the unsetenv at the end puts it
  // back.
  setenv("TARVEX_SIM_ROOT", deep.c_str(), 1);
  int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = unix_address("/tmp/tarvex_socket");
  EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  ::close(server);
  unsetenv("TARVEX_SIM_ROOT");
}

TEST(Redirect, ShellChildrenUseTheSandbox) {
  Sandbox sandbox;
  RunOptions options;
  // The child gets the sandbox's environment, so redirection also reaches the shell and the
  // programs it starts.
  options.env = sandbox.env();
  RunResult r = run({"/bin/sh", "-c",
                     "echo fw > /lib/firmware/tarvex.bin && cat /lib/firmware/tarvex.bin && "
                     "pcie_demo bind && test -e /dev/tarvex"},
                    options);
  EXPECT_EQ(r.err, "");
  // pcie_demo echoes its arguments after cat's output, and the file read back below shows that the
  // write landed in the sandbox.
  EXPECT_EQ(r.out, "fw\npcie_demo: bind\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_text_file(sandbox.path("lib/firmware/tarvex.bin")), "fw\n");
}

TEST(Launcher, CreatesTheSkeletonAndRunsTheCommand) {
  Sandbox outer;  // only a place for the launcher's own sandbox
  std::string box = outer.path("box");
  RunOptions options;
  options.env = {{"TARVEX_DEVSIM_LIB", build_path("devsim/libtarvex_devsim.so")}};
  // Both are removed so that only the launcher sets up preloading and the root for the command.
  options.unset_env = {"LD_PRELOAD", "TARVEX_SIM_ROOT"};
  RunResult r = run({source_path("devsim/tarvex-sim"), box, "--", "/bin/sh", "-c",
                     "echo \"$TARVEX_SIM_ROOT\"; ls /sys/devices/tarvex; "
                     "PCIE_DEMO_EXIT=3 pcie_demo hold on"},
                    options);
  // The command sees the box as TARVEX_SIM_ROOT and a skeleton that already holds domains, and
  // pcie_demo's exit status 3 comes back through the launcher.
  EXPECT_EQ(r.out, box + "\ndomains\npcie_demo: hold on\n");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_TRUE(exists(box + "/dev/tarvex"));
  EXPECT_TRUE(exists(box + "/devsim"));
  EXPECT_TRUE(exists(box + "/lib/firmware"));
}

TEST(PcieDemo, DiesBySignalWhenAsked) {
  Sandbox sandbox;
  RunOptions options;
  options.env = sandbox.env();
  options.env["PCIE_DEMO_SIGNAL"] = "9";
  // The program runs directly, with no shell, so signal 9 shows in term_signal rather than as a
  // shell exit status.
  RunResult r = run({source_path("devsim/bin/pcie_demo"), "hold", "on"}, options);
  EXPECT_EQ(r.out, "pcie_demo: hold on\n");
  EXPECT_EQ(r.term_signal, 9);
}

}  // namespace
}  // namespace tarvex::test
