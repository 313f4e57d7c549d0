/*
 * Tests that finish sends text by stream and returns the status, and that on_stderr_as_failure
 * keeps the text and raises status 0 to 1.
 */
#include "daemon/src/lib/exit_request.h"

#include <gtest/gtest.h>

#include "daemon/src/lib/output.h"

namespace tarvex {
namespace {

TEST(ExitRequestTest, FinishPrintsStandardOutputTextsThroughTheSinkOnly) {
  OutputCapture capture;
  // A transport request goes to standard output through the sink and is captured. A refusal goes
  // to standard error, so the capture stays empty.
  EXPECT_EQ(finish(ExitRequest::transport("Failed to receive msg ack!, err: x \n")), 255);
  EXPECT_EQ(capture.take(), "Failed to receive msg ack!, err: x \n");
  EXPECT_EQ(finish(ExitRequest::refusal("another instance is running...\n")), 1);
  EXPECT_EQ(capture.take(), "");
}

TEST(ExitRequestTest, MovingToStandardErrorNeverReadsAsSuccess) {
  struct Case {
    ExitRequest request;
    int status;
  };
  // Status 0 becomes 1 and status 1 stays 1. Statuses 101 and 255 are above 1, so they are kept.
  const Case cases[] = {
      {ExitRequest::ok("read_sysfs_domain_string failed x\n"), 1},
      {ExitRequest::failure("no domain\n"), 1},
      {ExitRequest::fatal_stop("bad number"), 101},
      {ExitRequest::transport("lost\n"), 255},
  };
  for (const Case& c : cases) {
    const ExitRequest moved = c.request.on_stderr_as_failure();
    EXPECT_EQ(moved.status, c.status) << c.request.text;
    EXPECT_EQ(moved.stream, ExitRequest::Stream::Err);
    EXPECT_EQ(moved.text, c.request.text);
  }
}

}  // namespace
}  // namespace tarvex
