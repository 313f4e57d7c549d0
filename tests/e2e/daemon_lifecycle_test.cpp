// The whole toolset on devsim: tarvex_cli against the real tarvex_server_v2
// through the plain-domain lifecycle (start, runningstate, stop), checked by
// the exact output of both programs and the driver's request journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/daemon_runner.h"
#include "tests/support/process.h"
#include "tests/support/samples.h"
#include "tests/support/sandbox.h"

namespace tarvex::test {
namespace {

TEST(DaemonLifecycle, PlainDomainStartRunningStateStopThroughTheTool) {
  Sandbox sandbox;
  const std::string files = sandbox.path("files");
  // The CLI runs with this directory as its working directory, so the configuration files and
  // image below are given to it by bare relative names.
  ASSERT_EQ(run({"mkdir", "-p", files}).exit_status, 0);
  write_bytes(files + "/system.cfg", system_config());
  write_bytes(files + "/guest.cfg", domain_config());
  const Bytes image = binary_image(4096);
  write_bytes(files + "/image.bin", image);
  // The daemon reads this as /lib/firmware/tarvex.bin, as its log line below shows; its 4096 bytes
  // appear there as "Ok(4096)".
  write_bytes(sandbox.path("lib/firmware/tarvex.bin"), firmware_image());

  DaemonRunner daemon(sandbox);
  std::string why;
  ASSERT_TRUE(daemon.start(&why)) << why;

  const std::string cli = build_path("cli/tarvex_cli");
  RunOptions options;
  options.env = sandbox.env();
  options.cwd = files;
  // The CLI path goes in as argv[0], so parse_args prints it as a key whose value is the
  // subcommand.
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), cli);
    return run(args, options);
  };
  // The trailing space before the newline is part of the CLI's exact ack line.
  const std::string ack0 = "client: receive msg ack, err: 0 \n";

  const RunResult start = tool({"start", "--pconf", "system.cfg", "--gconf", "guest.cfg", "--bin",
                                "image.bin", "--vaddr", "0x40000000"});
  EXPECT_EQ(start.exit_status, 0);
  // guest.cfg is read twice, once for Create and again before Load. The 561 and 165 are the sizes
  // of the sample system and domain configurations.
  EXPECT_EQ(start.out,
            "parse_args {\"--bin\": \"image.bin\", \"--gconf\": \"guest.cfg\", \"--pconf\": "
            "\"system.cfg\", \"--vaddr\": \"0x40000000\", \"" + cli + "\": \"start\"}\n"
            "CommonDomainCmd start\n"
            "system.cfg file len: Ok(561)\n"
            "new driver enable ioctl\n\n" + ack0 +
            "pcie_demo: bind\n"
            "Child exited with status: exit status: 0\n"
            "guest.cfg file len: Ok(165)\n"
            "new driver create ioctl\n\n" + ack0 +
            "guest.cfg file len: Ok(165)\n"
            "image.bin file len: Ok(4096)\n"
            "new driver load ioctl\n\n" + ack0 +
            "new driver start ioctl\n\n" + ack0);
  EXPECT_EQ(start.err, "");
  // Guest memory of domain id 1 must hold the image byte for byte at the --vaddr address.
  EXPECT_EQ(sandbox.read_guest(1, 0x40000000, image.size()), std::string(image.begin(), image.end()));

  const RunResult state = tool({"runningstate", "--name", "guest0"});
  EXPECT_EQ(state.exit_status, 0);
  EXPECT_EQ(state.out, "parse_args {\"--name\": \"guest0\", \"" + cli +
                           "\": \"runningstate\"}\n" + ack0 + "domain running\n");

  const RunResult stop = tool({"stop", "--name", "guest0"});
  EXPECT_EQ(stop.exit_status, 0);
  // Stop sends a Load before Destroy and Disable, which matches the second msg_type 3 in the
  // daemon log.
  EXPECT_EQ(stop.out, "parse_args {\"--name\": \"guest0\", \"" + cli + "\": \"stop\"}\n"
                      "new driver load ioctl\n\n" + ack0 +
                      "new driver destroy ioctl\n\n" + ack0 +
                      "new driver disable ioctl\n\n" + ack0);

  const auto line = [](int type) {
    return "server: handle_connection msg_type: " + std::to_string(type) + "\n";
  };
  // Message types follow the protocol numbering: 0 Enable, 2 Create, 3 Load, 4 Start, 7 GetInfo
  // from runningstate, then 3, 5 Destroy and 1 Disable from stop.
  EXPECT_EQ(daemon.out_without_audit(), "tarvex_server start ...\n" + line(0) +
                              "/lib/firmware/tarvex.bin file len: Ok(4096)\n" + line(2) + line(3) +
                              line(4) + line(7) + line(3) + line(5) + line(1));
  EXPECT_EQ(daemon.err(), "");
  // Teardown undoes start-up in reverse: pci_remove, disable, mem_unmap mirror pci_add, enable,
  // mem_map.
  EXPECT_EQ(sandbox.journal_requests(),
            (std::vector<std::string>{
                "tarvex_mem_map_ioctl", "tarvex_enable_ioctl", "tarvex_pci_add_ioctl",
                "tarvex_domain_create_info_ioctl", "tarvex_domain_read_cpu_info_ioctl",
                "tarvex_domain_load_info_ioctl", "tarvex_domain_start_info_ioctl",
                "tarvex_domain_get_info_ioctl", "tarvex_domain_load_info_ioctl",
                "tarvex_domain_destroy_info_ioctl", "tarvex_pci_remove_ioctl",
                "tarvex_disable_ioctl", "tarvex_mem_unmap_ioctl"}));

  // After a full lifecycle, SIGTERM must end the daemon with exit status 0.
  daemon.send_signal(SIGTERM);
  EXPECT_TRUE(ended_with(daemon.wait_exit(), 0));
}

}  // namespace
}  // namespace tarvex::test
