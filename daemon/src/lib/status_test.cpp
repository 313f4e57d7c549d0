/*
 * Checks three things: the report layout for no cause, one cause and two causes; that context()
 * prepends text and keeps the errno; and that Result holds a move-only value and passes an error's
 * code through both error() and status().
 */
#include "daemon/src/lib/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace tarvex {
namespace {

TEST(StatusTest, ReportNumbersTheCausesOnlyWhenThereAreTwoOrMore) {
  struct Case {
    Status status;
    const char* report;
  } cases[] = {
      {Status::Error("inner"), "inner"},
      {Status::Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
      {Status::Error("inner").context("middle").context("outer"),
       "outer\n\nCaused by:\n    0: middle\n    1: inner"},
      {Status::OK(), ""},
  };
  // The OK case reports the empty string, with no header.
  for (const Case& c : cases) EXPECT_EQ(c.status.report(), c.report);
}

TEST(StatusTest, ContextKeepsTheNumberBeneath) {
  const Status error = Status::FromErrno(ENOENT).context("could not open x");
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.code(), ENOENT);
  // The inner text comes from os_error_text(ENOENT), so this expectation depends on the C
  // library's wording for errno 2.
  EXPECT_EQ(error.messages(), (std::vector<std::string>{"could not open x",
                                                        "No such file or directory (os error 2)"}));
}

TEST(ResultTest, HoldsAMoveOnlyValueOrTheError) {
  Result<std::unique_ptr<int>> value = std::make_unique<int>(7);
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value.status().ok());
  // Calling value() on the rvalue picks the && overload, which moves the unique_ptr out.
  std::unique_ptr<int> taken = std::move(value).value();
  EXPECT_EQ(*taken, 7);

  // The Status turns into a Result through its implicit constructor.
  const Result<std::unique_ptr<int>> failed = Status::FromErrno(EBUSY);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), EBUSY);
  EXPECT_EQ(failed.status().code(), EBUSY);
}

}  // namespace
}  // namespace tarvex
