/*
 * Checks that log_line writes to standard error with the program's prefix and ends each line with
 * exactly one newline.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace talvoreen {
namespace {

TEST(LogLine, AddsPrefixAndOneNewline) {
  ::testing::internal::CaptureStderr();
  log_line("listening on /tmp/x.sock");
  log_line("already ended\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvoreen-memory: listening on /tmp/x.sock\n"
            "talvoreen-memory: already ended\n");
}

}  // namespace
}  // namespace talvoreen
