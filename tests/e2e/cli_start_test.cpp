// "start" of a plain domain: the four messages on the wire, the pcie_demo
// bind run, every way the sequence stops, and the transport failures.
#include <fstream>

#include "tests/e2e/cli_fixture.h"
#include "tests/support/file_swap.h"

namespace tarvex::test {
namespace {

// Fixture for "start": a system configuration, a domain configuration named vm1 and a 3000-byte
// image as sandbox files, with helpers that build the expected stdout in the order the tool prints
// it.
class CliStartTest : public CliTest {
 protected:
  // Both the bytes and the paths are kept: the expected output quotes each file's path and length,
  // and the received messages are compared with the bytes.
  void SetUp() override {
    pconf_bytes_ = system_config();
    DomainOptions d;
    d.name = "vm1";
    gconf_bytes_ = domain_config(d);
    image_ = binary_image(3000);
    pconf_ = file("p.cfg", pconf_bytes_);
    gconf_ = file("g.cfg", gconf_bytes_);
    bin_ = file("image.bin", image_);
  }

  // The options always go in this order; parse_line must list the same words in the same order, or
  // its expected parse_args line would differ from what the tool prints.
  RunResult start(const std::string& vaddr = "0x80000",
                  const std::map<std::string, std::string>& env = {}) {
    return cli({"start", "--pconf", pconf_, "--gconf", gconf_, "--bin", bin_, "--vaddr", vaddr}, env);
  }

  // The program path comes first so that parse_args_line pairs it with "start", as the tool's own
  // line does; each option then pairs with its value.
  std::string parse_line(const std::string& vaddr = "0x80000") const {
    return parse_args_line(
        {cli_path(), "start", "--pconf", pconf_, "--gconf", gconf_, "--bin", bin_, "--vaddr", vaddr});
  }

  // Output up to and including the Enable exchange with `result`.
  std::string through_enable(int32_t result, const std::string& vaddr = "0x80000") const {
    // The Enable step measures only the system configuration; the blank line after the ioctl line
    // is part of the output, and the ack line shows `result` before the tool judges it.
    return parse_line(vaddr) + "CommonDomainCmd start\n" + len_line(pconf_, pconf_bytes_.size()) +
           "new driver enable ioctl\n\n" + ack_line(result);
  }
  // Create measures the domain configuration again and sends it, then prints its acknowledgement.
  std::string create_step(int32_t result) const {
    return len_line(gconf_, gconf_bytes_.size()) + "new driver create ioctl\n\n" + ack_line(result);
  }
  // Load measures the domain configuration and the image; Start prints no length line because it
  // carries no body. Both acknowledgements are 0.
  std::string load_and_start() const {
    return len_line(gconf_, gconf_bytes_.size()) + len_line(bin_, image_.size()) +
           "new driver load ioctl\n\n" + ack_line(0) + "new driver start ioctl\n\n" + ack_line(0);
  }
  // A domain configuration that differs from the default only in its name, so a test can vary the
  // name alone.
  static Bytes named(const std::string& name) {
    DomainOptions d;
    d.name = name;
    return domain_config(d);
  }
  // `status` is the text as the tool prints it, for example "exit status: 0" or "signal: 9".
  static std::string bind_run(const std::string& status) {
    return "pcie_demo: bind\nChild exited with status: " + status + "\n";
  }

  Bytes pconf_bytes_, gconf_bytes_, image_;
  std::string pconf_, gconf_, bin_;
};

// With an empty script every acknowledgement is 0, as the expected output shows, so the whole
// sequence runs and exits 0.
TEST_F(CliStartTest, SendsEnableCreateLoadStartByteForByte) {
  serve();
  RunResult r = start("0x80000");
  EXPECT_EQ(r.out, through_enable(0) + bind_run("exit status: 0") + create_step(0) + load_and_start());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);

  auto msgs = received();
  ASSERT_EQ(msgs.size(), 4u);
  // Enable and Create carry id 0 and no name; Load and Start address the domain by the name read
  // from the domain configuration, with id -1, and Load also carries the --vaddr value as its load
  // address.
  EXPECT_EQ(msgs[0].header, header_bytes(kEnable, 0, "", 0, pconf_bytes_.size()));
  EXPECT_EQ(msgs[0].body, pconf_bytes_);
  EXPECT_EQ(msgs[1].header, header_bytes(kCreate, 0, "", 0, gconf_bytes_.size()));
  EXPECT_EQ(msgs[1].body, gconf_bytes_);
  EXPECT_EQ(msgs[2].header, header_bytes(kLoad, -1, "vm1", 0x80000, image_.size()));
  EXPECT_EQ(msgs[2].body, image_);
  EXPECT_EQ(msgs[3].header, header_bytes(kStart, -1, "vm1"));
  EXPECT_TRUE(msgs[3].body.empty());
}

// A name the daemon's registry could not hold whole, or that would reach a
// terminal as commands, stops the command before the hypervisor is enabled.
TEST_F(CliStartTest, NamesTheRegistryCannotHoldStopBeforeAnythingIsSent) {
  // The 32-byte name field starts at file offset 8, so this sets its last byte (file offset 39)
  // while the name itself is still terminated earlier.
  Bytes unpadded = domain_config();
  unpadded[8 + 31] = 'x';  // "guest0", then a stray byte in the padding
  // Each case pairs a configuration with the reason the tool must print, naming the byte at fault:
  // "vm\xc3" ends on a lone lead byte at byte 2, and "vm1\n..." has its newline at byte 3.
  const std::pair<Bytes, std::string> cases[] = {
      {named(std::string(32, 'n')),
       "fills all 32 bytes of the name field, leaving no terminating zero byte"},
      {named("vm\xc3"), "is not valid UTF-8 (byte 2 of the name field)"},
      {named("\x1b[2Jvm"), "holds a control character (byte 0 of the name field)"},
      {named("vm1\n0       root"), "holds a control character (byte 3 of the name field)"},
      {unpadded,
       "is followed by a non-zero byte after its terminating zero byte (byte 31 of the name "
       "field)"},
  };
  // One daemon for every case: since nothing may reach it, received() has to stay empty after each
  // run.
  serve();
  for (const auto& [bytes, why] : cases) {
    SCOPED_TRACE(why);
    // The same path is rewritten, so start() keeps passing it unchanged.
    gconf_ = file("g.cfg", bytes);
    RunResult r = start();
    // The output stops right after "CommonDomainCmd start", before the system configuration is
    // measured, so the name is checked before Enable.
    EXPECT_EQ(r.out, parse_line() + "CommonDomainCmd start\n");
    EXPECT_EQ(r.err, "invalid: the name in " + gconf_ + " " + why + "\n");
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_TRUE(received().empty());
  }
}

// 31 bytes and the terminating zero exactly fill the 32-byte field; one more byte (the 32-byte
// case above) is refused.
TEST_F(CliStartTest, LongestNameThatFitsGoesOutWhole) {
  const std::string name(31, 'n');
  gconf_bytes_ = named(name);
  gconf_ = file("g.cfg", gconf_bytes_);
  serve();
  RunResult r = start();
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  auto msgs = received();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2].header, header_bytes(kLoad, -1, name, 0x80000, image_.size()));
  EXPECT_EQ(msgs[3].header, header_bytes(kStart, -1, name));
}

TEST_F(CliStartTest, EnableBusySkipsBindAndContinues) {
  // -16 on Enable is reported as busy: the bind run is skipped, yet Create, Load and Start still
  // go out. The later replies are not scripted and are acknowledged with 0.
  serve({Reply::answer(-16)});
  RunResult r = start();
  EXPECT_EQ(r.out, through_enable(-16) + "tarvex_enable_ioctl busy\n" + create_step(0) + load_and_start());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(received().size(), 4u);
}

// Any result other than 0 fails a step, positive (16, 22) as well as negative; on Enable, 16 fails
// even though -16 only means busy. `messages` is how many the daemon must see before the tool
// stops.
TEST_F(CliStartTest, FailingStepStopsTheSequence) {
  struct Case {
    std::vector<Reply> script;
    std::string tail;
    std::size_t messages;
  };
  // Each script ends with the failing reply, and `tail` is the output that follows the Enable
  // acknowledgement.
  const Case cases[] = {
      {{Reply::answer(-22)}, "tarvex_enable_ioctl fail: -22\n", 1},
      {{Reply::answer(16)}, "tarvex_enable_ioctl fail: 16\n", 1},
      {{Reply::answer(0), Reply::answer(-17)},
       bind_run("exit status: 0") + create_step(-17) + "tarvex_domain_create_ioctl fail -17\n", 2},
      {{Reply::answer(0), Reply::answer(0), Reply::answer(-2)},
       bind_run("exit status: 0") + create_step(0) + len_line(gconf_, gconf_bytes_.size()) +
           len_line(bin_, image_.size()) + "new driver load ioctl\n\n" + ack_line(-2) +
           "tarvex_domain_load_ioctl fail -2\n",
       3},
      {{Reply::answer(0), Reply::answer(0), Reply::answer(0), Reply::answer(22)},
       bind_run("exit status: 0") + create_step(0) + len_line(gconf_, gconf_bytes_.size()) +
           len_line(bin_, image_.size()) + "new driver load ioctl\n\n" + ack_line(0) +
           "new driver start ioctl\n\n" + ack_line(22) + "tarvex_domain_start_ioctl fail 22\n",
       4},
  };
  // serve() replaces the daemon for each case, so received() counts only this run's messages.
  for (const auto& c : cases) {
    serve(c.script);
    RunResult r = start();
    std::string enable_result = std::to_string(c.script[0].result);
    EXPECT_EQ(r.out, through_enable(c.script[0].result) + c.tail) << c.messages;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(received().size(), c.messages);
  }
}

// The first case exits normally with status 3 and the second kills the shell with signal 9; either
// way the bind outcome is only reported, and the sequence finishes with status 0.
TEST_F(CliStartTest, PcieDemoEndingIsReportedAndDoesNotStopTheCommand) {
  // The bind run's child is /bin/sh, so a signal must end the shell itself
  // to show: this pcie_demo kills the process the tool started (its
  // parent shell, or itself when the shell exec'd it).
  std::string dir = sandbox_.path("killer");
  // A directory placed at the front of PATH in the second case, so this pcie_demo is found before
  // the sandbox's own.
  run({"mkdir", "-p", dir});
  // The script prints the "pcie_demo: bind" line, then sends SIGKILL to whichever process is the
  // tool's direct child: itself when its parent is tarvex_cli, otherwise its parent shell. Mode
  // 0755 makes it executable.
  write_file(dir + "/pcie_demo",
             "#!/bin/sh\necho \"pcie_demo: $*\"\n"
             "if [ \"$(cat /proc/$PPID/comm)\" = tarvex_cli ]; then kill -9 $$; else kill -9 $PPID; fi\n"
             "exit 0\n",
             0755);
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"PCIE_DEMO_EXIT", "3"}}, "exit status: 3"},
      {{{"PATH", dir + ":" + sandbox_.env().at("PATH")}}, "signal: 9"},
  };
  for (const auto& [env, status] : cases) {
    serve();
    RunResult r = start("0x80000", env);
    EXPECT_EQ(r.out, through_enable(0) + bind_run(status) + create_step(0) + load_and_start());
    EXPECT_EQ(r.exit_status, 0);
  }
}

// Accepted forms: a sign after the 0x prefix, mixed-case digits and leading zeros, and the full
// 64-bit value all load at the number they denote.
TEST_F(CliStartTest, VaddrForms) {
  // Accepted forms load at the parsed address.
  for (const auto& [text, addr] : {std::pair<std::string, uint64_t>{"0x+80000", 0x80000},
                                   {"0x00FfFf", 0xffff},
                                   {"0xffffffffffffffff", 0xffffffffffffffff}}) {
    serve();
    RunResult r = start(text);
    EXPECT_EQ(r.exit_status, 0) << text << r.out << r.err;
    auto msgs = received();
    ASSERT_EQ(msgs.size(), 4u) << text;
    EXPECT_EQ(msgs[2].header, header_bytes(kLoad, -1, "vm1", addr, image_.size())) << text;
  }
  // Refused forms are a fatal stop after Enable and Create went out.
  for (const std::string text : {"0X1000", "1000", "0x", "0x-1", "0x1g", "0x10000000000000000"}) {
    // Refused forms: an uppercase prefix, no prefix, no digits, a minus sign, a non-hex digit, and
    // 17 hex digits (2^64, one bit too many).
    serve();
    RunResult r = start(text);
    // The address is parsed only when Load is prepared: the output ends after that step's
    // domain-configuration length line, and only Enable and Create reached the daemon.
    EXPECT_EQ(r.out, through_enable(0, text) + bind_run("exit status: 0") + create_step(0) +
                         len_line(gconf_, gconf_bytes_.size()));
    EXPECT_EQ(r.err, "invalid value \"" + text +
                         "\" for --vaddr: expected 0x followed by hexadecimal digits, at most 64 bits\n");
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(received().size(), 2u) << text;
  }
}

// Each run leaves out one of the four options and gives "x" to the others; usage is printed with
// status 0. With the device node removed, the command shows that no check runs before usage.
TEST_F(CliStartTest, MissingOptionPrintsUsageBeforeAnyCheck) {
  sandbox_.remove_device();  // not even the device node is looked at
  const std::vector<std::string> present = {"--pconf", "--gconf", "--bin", "--vaddr"};
  for (std::size_t missing = 0; missing < present.size(); ++missing) {
    std::vector<std::string> args{"start"};
    for (std::size_t i = 0; i < present.size(); ++i)
      if (i != missing) args.insert(args.end(), {present[i], "x"});
    RunResult r = cli(args);
    // A search instead of an exact match, because the parse_args line varies with the arguments;
    // the leading "}\n" ties the match to the end of that line.
    EXPECT_NE(r.out.find("}\nCommonDomainCmd start\n" + std::string(kUsage)), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_status, 0);
  }
}

// The device node is checked after "CommonDomainCmd start" and before any file is read.
TEST_F(CliStartTest, MissingDeviceNodeStopsBeforeAnyMessage) {
  serve();
  sandbox_.remove_device();
  RunResult r = start();
  EXPECT_EQ(r.out, parse_line() + "CommonDomainCmd start\n" +
                       "open /dev/tarvex fail, No such file or directory (os error 2)\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(received().empty());
}

// A missing system configuration stops the command with a read line on stdout, status 1 and no
// message sent.
TEST_F(CliStartTest, UnreadableFilesStopWithReadLine) {
  serve();
  pconf_ = sandbox_.path("no-such.cfg");
  RunResult r = start();
  EXPECT_EQ(r.out, parse_line() + "CommonDomainCmd start\nread file " + pconf_ +
                       " fail No such file or directory (os error 2)\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(received().empty());
}

// 100 bytes is shorter than the 132-byte fixed part. Create passes because the daemon acknowledges
// 0; the refusal comes from the Load step's own read, after its length line, so two messages
// arrived.
TEST_F(CliStartTest, TruncatedDomainConfigurationIsRefusedAfterCreate) {
  // The daemon would refuse it too; here it accepts, and the tool's own
  // read must still stop without reading past the file.
  gconf_bytes_.resize(100);
  gconf_ = file("g.cfg", gconf_bytes_);
  serve();
  RunResult r = start();
  EXPECT_EQ(r.out, through_enable(0) + bind_run("exit status: 0") + create_step(0) +
                       len_line(gconf_, 100) + "domain configuration " + gconf_ +
                       " refused: file is 100 bytes, shorter than its 132-byte fixed part\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(received().size(), 2u);
}

// No serve(), so there is no socket: connect fails after "new driver enable ioctl" is printed, the
// error chain goes to stderr, and the status is 101.
TEST_F(CliStartTest, MissingDaemonSocketIsFatal) {
  RunResult r = start();
  EXPECT_EQ(r.out, parse_line() + "CommonDomainCmd start\n" + len_line(pconf_, pconf_bytes_.size()) +
                       "new driver enable ioctl\n\n");
  EXPECT_EQ(r.err,
            "connect unixt error: Could not connect to unix socket\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  EXPECT_EQ(r.exit_status, 101);
}

// An acknowledgement is 16 bytes. Any fewer, including none when the daemon closes, is a transport
// failure reported on stdout with status 255, after the whole Enable message was received.
TEST_F(CliStartTest, ShortOrMissingAcknowledgementIsATransportFailure) {
  const std::pair<Reply, std::string> cases[] = {
      {Reply::close_without_answer(), "acknowledgement too short (0 of 16 bytes)"},
      {Reply::answer_short(4, 0), "acknowledgement too short (4 of 16 bytes)"},
      {Reply::answer_short(15, 0), "acknowledgement too short (15 of 16 bytes)"},
  };
  for (const auto& [reply, description] : cases) {
    serve({reply});
    RunResult r = start();
    EXPECT_EQ(r.out, parse_line() + "CommonDomainCmd start\n" + len_line(pconf_, pconf_bytes_.size()) +
                         "new driver enable ioctl\n\nFailed to receive msg ack!, err: " + description +
                         " \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 255);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].body, pconf_bytes_);  // the whole message went out first
  }
}

// 8 << 20 is 8 MiB of system configuration.
TEST_F(CliStartTest, BodyWriteToAVanishedDaemonIsATransportFailure) {
  // Larger than the socket buffer, so the write is still going on when the
  // daemon closes; SIGPIPE is ignored, so the tool reports EPIPE itself.
  pconf_bytes_.resize(8 << 20);
  pconf_ = file("p.cfg", pconf_bytes_);
  // The daemon reads the header and closes, so it records that one header while the tool is still
  // writing the body.
  serve({Reply::close_after_header()});
  RunResult r = start();
  EXPECT_EQ(r.out, parse_line() + "CommonDomainCmd start\n" + len_line(pconf_, pconf_bytes_.size()) +
                       "new driver enable ioctl\n\n"
                       "Failed to send message body! , err: Broken pipe (os error 32) \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 255);
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].header, header_bytes(kEnable, 0, "", 0, pconf_bytes_.size()));
}

// The domain configuration replaced while "pcie_demo bind" runs, after its
// name was checked and before Create: Create sends the bytes that were
// checked, and the loads go to the domain they name. The output is that of
// an unchanged file.
TEST_F(CliStartTest, CreateSendsTheConfigurationThatWasChecked) {
  // other.cfg holds a valid configuration named "other"; the bind run puts it in place of g.cfg,
  // once by rename and once by rewriting the file in place.
  const std::string other = file("other.cfg", named("other"));
  for (Change how : {Change::Renamed, Change::InPlace}) {
    // g.cfg is written again at the start of each iteration, since the previous one replaced it.
    gconf_ = file("g.cfg", gconf_bytes_);
    serve();
    const RunResult r = start("0x80000", swapping_pcie_demo(sandbox_, "bind", change_command(how, gconf_, other)));
    EXPECT_EQ(r.out, through_enable(0) + bind_run("exit status: 0") + create_step(0) + load_and_start());
    EXPECT_EQ(r.exit_status, 0);
    const auto msgs = received();
    ASSERT_EQ(msgs.size(), 4u);
    // Create carries the original bytes, and Load and Start still name vm1, so the tool uses what
    // it checked, not the replaced file.
    EXPECT_EQ(msgs[1].body, gconf_bytes_);
    EXPECT_EQ(msgs[2].header, header_bytes(kLoad, -1, "vm1", 0x80000, image_.size()));
    EXPECT_EQ(msgs[3].header, header_bytes(kStart, -1, "vm1"));
  }
}

// The image grows in place while the daemon takes its Load: what the domain
// holds may not be what was measured, so the command stops there with the
// change named, before Start.
TEST_F(CliStartTest, AnImageChangedDuringItsLoadStopsBeforeStart) {
  // Appending 3000 bytes doubles the image to the 6000 that the error line reports.
  auto grow = [this] {
    std::ofstream(bin_, std::ios::binary | std::ios::app) << std::string(3000, 'x');
  };
  // answer_after runs grow before Load is acknowledged, so the image changes after it was measured
  // and sent.
  serve({Reply::answer(0), Reply::answer(0), Reply::answer_after(grow)});
  const RunResult r = start();
  EXPECT_EQ(r.out, through_enable(0) + bind_run("exit status: 0") + create_step(0) +
                       len_line(gconf_, gconf_bytes_.size()) + len_line(bin_, image_.size()) +
                       "new driver load ioctl\n\n" + ack_line(0) + "read file " + bin_ +
                       " fail: changed while it was loaded (3000 bytes when checked, 6000 now); the domain may "
                       "hold some of its new bytes, and domain vm1 stays created, not started (tarvex_cli stop "
                       "--name vm1 clears it)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 1);
  const auto msgs = received();
  ASSERT_EQ(msgs.size(), 3u);
  // The daemon received the 3000 bytes as first measured, and no Start followed.
  EXPECT_EQ(msgs[2].body, image_);
}

}  // namespace
}  // namespace tarvex::test
