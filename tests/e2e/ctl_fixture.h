// Shared fixture of the tarvexctl end-to-end tests: a devsim sandbox with
// the real daemon, sample files for a plain and a Linux guest, guest
// definitions written as JSON text, and the real tarvexctl run inside.
#ifndef TARVEX_TESTS_E2E_CTL_FIXTURE_H_
#define TARVEX_TESTS_E2E_CTL_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/daemon_runner.h"
#include "tests/support/dt_tools.h"
#include "tests/support/linux_start_files.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {

inline constexpr uint64_t kCtlLoaderAddr = 0x30000000;

// The state letter of /proc/<pid>/stat ('T' stopped), or 0.
inline char process_state(pid_t pid) {
  const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// Runs python3 on `script` with `input` on its standard input (the JSON
// documents are read with its json module).
inline RunResult python(const std::string& script, const std::string& input) {
  RunOptions options;
  options.stdin_text = input;
  return run({"/usr/bin/python3", "-c", script}, options);
}

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // /etc/tarvex must land in the sandbox before any test writes there:
    // read a file placed in the sandbox back through the fixed path.
    const std::string probe = "etc/tarvex/probe-" + std::to_string(::getpid());
    std::filesystem::create_directories(sandbox_.path("etc/tarvex"));
    write_file(sandbox_.path(probe), "sandboxed");
    RunOptions options;
    options.env = sandbox_.env();
    const RunResult read_back = run({"/bin/cat", "/" + probe}, options);
    ASSERT_EQ(read_back.out, "sandboxed") << "/etc/tarvex is not redirected into " << sandbox_.root();
    std::filesystem::remove(sandbox_.path(probe));

    file("lib/firmware/tarvex.bin", firmware_image());
    pconf_ = file("p.cfg", system_config());
    gconf_ = guest_config("guest0", {0x02}, "g.cfg");
    bin_ = file("image.bin", binary_image(3000));

    DomainOptions linux_domain;
    linux_domain.name = "linux0";
    linux_domain.cpu_set = {0x04};
    linux_ = write_linux_start_files(sandbox_, linux_domain, kCtlLoaderAddr);

    std::string why;
    ASSERT_TRUE(daemon_.start(&why)) << why;
  }

  // A domain configuration for guest `name` with CPU set `cpus`, one
  // 16 MiB region at 0x40000000.
  std::string guest_config(const std::string& name, const Bytes& cpus, const std::string& file_name) {
    DomainOptions d;
    d.name = name;
    d.cpu_set = cpus;
    return file(file_name, domain_config(d));
  }

  // Runs tarvexctl with `args`, inside the sandbox; `extra_env` adds to
  // or replaces its environment.
  RunResult ctl(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env = {}) {
    return ctl_in(std::nullopt, args, extra_env);
  }

  // As ctl(), run in the directory `cwd`.
  RunResult ctl_in(const std::optional<std::string>& cwd, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extra_env = {}) {
    std::vector<std::string> argv{build_path("ctl/tarvexctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = cwd;
    options.env = sandbox_.env();
    options.env["libexecdir"] = sandbox_.path("libexec");
    for (const auto& [key, value] : extra_env) options.env[key] = value;
    options.timeout_seconds = 60;
    return run(argv, options);
  }

  // A plain guest's definition text; `extra` is spliced in before the
  // closing brace (e.g. ", \"autostart\": true").
  std::string plain_definition(const std::string& name, const std::string& gconf,
                               const std::string& vaddr = "0x40000000", const std::string& extra = "") const {
    return "{\"name\": \"" + name + "\", \"system\": \"" + pconf_ + "\", \"domain\": \"" + gconf +
           "\", \"image\": {\"bin\": \"" + bin_ + "\", \"vaddr\": \"" + vaddr + "\"}" + extra + "}\n";
  }

  std::string linux_definition() const {
    return "{\"name\": \"linux0\", \"system\": \"" + pconf_ + "\", \"domain\": \"" + linux_.gconf +
           "\", \"linux\": {\"kernel\": \"" + linux_.kernel + "\", \"dtb\": \"" + linux_.dtb + "\", \"initrd\": \"" + linux_.initrd +
           "\", \"cmdline\": \"console=hvc0\"}}\n";
  }

  // A file in the sandbox; returns its path.
  std::string file(const std::string& name, const Bytes& bytes) {
    const std::string path = sandbox_.path(name);
    write_bytes(path, bytes);
    return path;
  }
  std::string text_file(const std::string& name, const std::string& text) {
    const std::string path = sandbox_.path(name);
    write_file(path, text);
    return path;
  }

  // Control messages the daemon has served so far (its log's lines).
  std::size_t messages_served() const {
    std::istringstream lines(daemon_.out());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("server: handle_connection", 0) == 0) ++n;
    return n;
  }

  uint64_t calls(const std::string& request) const { return sandbox_.calls(request); }

  // The sysfs attribute `attr` of domain `id`, its line feed removed.
  std::string sysfs(uint32_t id, const std::string& attr) const {
    std::string text = read_text_file(sandbox_.path("sys/devices/tarvex/domains/" + std::to_string(id) + "/" + attr));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
  }

  Sandbox sandbox_;
  DaemonRunner daemon_{sandbox_};
  std::string pconf_, gconf_, bin_;
  LinuxStartFiles linux_;
};

}  // namespace tarvex::test

#endif  // TARVEX_TESTS_E2E_CTL_FIXTURE_H_
