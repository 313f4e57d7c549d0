// The client's wire behaviour is covered end to end (tests/e2e/cli_*); this
// covers the one path that must not touch the socket at all.
#include "daemon/src/lib/client.h"

#include <gtest/gtest.h>

#include "daemon/src/lib/output.h"

namespace tarvex {
namespace {

TEST(ClientTest, UnknownMessageTypeSendsNothingAndWaitsForNothing) {
  for (uint32_t type : {8u, 0xffffffffu}) {  // past GetInfo (7), the last type
    OutputCapture capture;
    int32_t result = send_msg_to_server(type, std::monostate{});
    EXPECT_EQ(capture.take(), "There is no match msg_type!\n");
    EXPECT_EQ(result, -1);
  }
}

}  // namespace
}  // namespace tarvex
