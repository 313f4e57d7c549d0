// "stop" (Load with an empty image, Destroy, Disable), "disable" (Disable
// alone) and "debug", with their option rules, run as the real binary
// against the scripted daemon.
#include "tests/e2e/cli_fixture.h"

namespace tarvex::test {
namespace {

// command() puts `name` right after the program path, ahead of its arguments.
class CliStopDebugTest : public CliTest {
 protected:
  // Runs command `name` with `args` after it.
  RunResult command(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    return cli(argv);
  }
};

using CliStopTest = CliStopDebugTest;
using CliDisableTest = CliStopDebugTest;
using CliDebugTest = CliStopDebugTest;

// stop's three exchanges, each acknowledged with 0; there are no length lines, since Load carries
// an empty image.
std::string stop_ok_out() {
  return "new driver load ioctl\n\n" + ack_line(0) + "new driver destroy ioctl\n\n" + ack_line(0) +
         "new driver disable ioctl\n\n" + ack_line(0);
}

// A 32-byte --name is accepted here; with both --id and --name the id goes out and the name field
// stays empty; "+007" parses as 7; 4294967295 has the same 32 bits as -1 in the signed id field.
TEST_F(CliStopTest, AddressesTheDomainByIdOrName) {
  struct Case {
    std::vector<std::string> args;
    int32_t id;
    std::string name;
  };
  const Case cases[] = {
      {{"--name", "vm1"}, -1, "vm1"},
      {{"--name", std::string(32, 'x')}, -1, std::string(32, 'x')},
      {{"--id", "7", "--name", "vm1"}, 7, ""},  // the id wins
      {{"--id", "+007"}, 7, ""},
      {{"--id", "4294967295"}, -1, ""},         // the bit pattern of -1
  };
  for (const auto& c : cases) {
    serve();
    RunResult r = command("stop", c.args);
    // c.args[1] identifies the case in a failure message.
    EXPECT_EQ(after_parse_args(r), stop_ok_out()) << c.args[1];
    EXPECT_EQ(r.exit_status, 0);
    auto msgs = received();
    ASSERT_EQ(msgs.size(), 3u);
    // Load has load address 0 and an empty body; Destroy addresses the same domain; Disable
    // carries nothing.
    EXPECT_EQ(msgs[0].header, header_bytes(kLoad, c.id, c.name, 0, 0));
    EXPECT_TRUE(msgs[0].body.empty());
    EXPECT_EQ(msgs[1].header, header_bytes(kDestroy, c.id, c.name));
    EXPECT_EQ(msgs[2].header, header_bytes(kDisable));
  }
}

// Each script ends with the failing reply, so a received count equal to the script size shows that
// nothing went out after the failure.
TEST_F(CliStopTest, StopsAtTheFirstFailingMessage) {
  struct Case {
    std::vector<Reply> script;
    std::string tail;
  };
  const std::string load = "new driver load ioctl\n\n", destroy = "new driver destroy ioctl\n\n",
                    disable = "new driver disable ioctl\n\n";
  const Case cases[] = {
      {{Reply::answer(-2)}, load + ack_line(-2) + "tarvex_domain_load_ioctl fail -2\n"},
      {{Reply::answer(0), Reply::answer(16)},
       load + ack_line(0) + destroy + ack_line(16) + "tarvex_domain_destroy_ioctl fail 16\n"},
      {{Reply::answer(0), Reply::answer(0), Reply::answer(-22)},
       load + ack_line(0) + destroy + ack_line(0) + disable + ack_line(-22) + "tarvex_disable_ioctl fail -22\n"},
  };
  for (const auto& c : cases) {
    serve(c.script);
    RunResult r = cli({"stop", "--id", "3"});
    // The line is written out literally; in it "--id" comes before the program path, as the
    // dispatcher's key order prints it.
    EXPECT_EQ(r.out, "parse_args {\"--id\": \"3\", \"" + cli_path() + "\": \"stop\"}\n" + c.tail);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(received().size(), c.script.size());
  }
}

// Each of these refusals sends nothing: the 33-byte name prints one line on stdout with status 1,
// the bad numbers print on stderr with status 101, and an unknown option prints usage with status
// 0.
TEST_F(CliStopTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string out_tail, err;
    int status;
  };
  const Case cases[] = {
      {{"--name", std::string(33, 'x')}, "domain name too long: 33 bytes, at most 32 allowed\n", "", 1},
      {{"--name", ""}, "", "invalid value \"\" for --name: expected a decimal number from 0 to 4294967295\n", 101},
      {{"--id", "-1"}, "", "invalid value \"-1\" for --id: expected a decimal number from 0 to 4294967295\n", 101},
      {{"--id", "4294967296"}, "",
       "invalid value \"4294967296\" for --id: expected a decimal number from 0 to 4294967295\n", 101},
      {{"--other", "1"}, kUsage, "", 0},
  };
  for (const auto& c : cases) {
    serve();
    RunResult r = command("stop", c.args);
    // c.args[0] identifies the case in a failure message.
    EXPECT_EQ(after_parse_args(r), c.out_tail) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_TRUE(received().empty());
  }
}

TEST_F(CliStopTest, MissingDeviceNodeStopsBeforeAnyMessage) {
  serve();
  sandbox_.remove_device();
  RunResult r = cli({"stop", "--id", "1"});
  EXPECT_EQ(r.out, "parse_args {\"--id\": \"1\", \"" + cli_path() +
                       "\": \"stop\"}\nopen /dev/tarvex fail, No such file or directory (os error 2)\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(received().empty());
}

// Disable alone: 0 passes with status 0; both 16 and -22 fail with status 1. Its header has every
// field zero except the type.
TEST_F(CliDisableTest, SendsDisableAloneAndJudgesItsResult) {
  struct Case {
    int32_t result;
    std::string tail;
    int status;
  };
  const Case cases[] = {
      {0, "", 0},
      {16, "tarvex_disable_ioctl fail 16\n", 1},
      {-22, "tarvex_disable_ioctl fail -22\n", 1},
  };
  const std::string parse_line = parse_args_line({cli_path(), "disable"});
  for (const auto& c : cases) {
    serve({Reply::answer(c.result)});
    RunResult r = cli({"disable"});
    EXPECT_EQ(r.out, parse_line + "new driver disable ioctl\n\n" + ack_line(c.result) + c.tail);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, c.status);
    auto msgs = received();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].header, header_bytes(kDisable));
    EXPECT_TRUE(msgs[0].body.empty());
  }

  // The daemon is served again, so with the node removed only the device check can explain why no
  // message arrives.
  sandbox_.remove_device();
  serve();
  RunResult r = cli({"disable"});
  EXPECT_EQ(r.out, parse_line + "open /dev/tarvex fail, No such file or directory (os error 2)\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(received().empty());
}

// No option sends 0; when both are given, "-e" decides, whatever the order.
TEST_F(CliDebugTest, OptionRulesDecideTheOneByteBody) {
  struct Case {
    std::vector<std::string> args;
    uint8_t value;
  };
  const Case cases[] = {
      {{}, 0},
      {{"-e", "1"}, 1},
      {{"--enable", "1"}, 1},
      {{"-e", "1", "--enable", "0"}, 1},  // "-e" wins
      {{"-e", "0", "--enable", "1"}, 0},
  };
  for (const auto& c : cases) {
    serve();
    RunResult r = command("debug", c.args);
    EXPECT_EQ(after_parse_args(r), ack_line(0));
    EXPECT_EQ(r.exit_status, 0);
    auto msgs = received();
    ASSERT_EQ(msgs.size(), 1u);
    // The header's body length is 1, and the body is that single byte.
    EXPECT_EQ(msgs[0].header, header_bytes(kDebug, 0, "", 0, 1));
    EXPECT_EQ(msgs[0].body, Bytes{c.value});
  }
}

// Values other than 0 and 1 print the debug usage line and "fail -1" without sending anything; a
// daemon answer of -95 fails with status 1; text that is not a number stops with status 101.
TEST_F(CliDebugTest, FailuresAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Reply> script;
    bool remove_device;
    std::string out_tail, err;
    int status;
    std::size_t messages;
  };
  const Case cases[] = {
      {{"-e", "2"}, {}, false, "debug [-e/--enable 1/0]\ntarvex_debug_ioctl fail -1\n", "", 1, 0},
      {{"--enable", "4294967295"}, {}, false, "debug [-e/--enable 1/0]\ntarvex_debug_ioctl fail -1\n", "", 1, 0},
      {{"-e", "1"}, {Reply::answer(-95)}, false, ack_line(-95) + "tarvex_debug_ioctl fail -95\n", "", 1, 1},
      {{"-e", "on"}, {}, false, "", "invalid value \"on\" for -e: expected a decimal number from 0 to 4294967295\n",
       101, 0},
      // Last, as the device stays removed: the node is checked before the
      // value's range.
      {{"-e", "2"}, {}, true, "open /dev/tarvex fail, No such file or directory (os error 2)\n", "", 1, 0},
  };
  for (const auto& c : cases) {
    serve(c.script);
    // The removal lasts for the rest of the test, which is why that case comes last.
    if (c.remove_device) sandbox_.remove_device();
    RunResult r = command("debug", c.args);
    EXPECT_EQ(after_parse_args(r), c.out_tail) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(received().size(), c.messages);
  }
}

}  // namespace
}  // namespace tarvex::test
