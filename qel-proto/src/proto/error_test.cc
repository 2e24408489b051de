/*
 * Checks that from_errno maps codes to kinds, keeps the code and puts the context first, and that
 * diagnostic lines from concurrent threads never interleave.
 */
#include "proto/error.h"

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(IoError, FromErrnoMapsKindAndKeepsCode) {
  struct Row { int code; ErrorKind kind; };
  // EIO has no mapping of its own, so it shows that any code not listed falls back to Other.
  for (Row row : {Row{ENOENT, ErrorKind::NotFound}, Row{EACCES, ErrorKind::PermissionDenied},
                  Row{EPIPE, ErrorKind::BrokenPipe}, Row{EIO, ErrorKind::Other}}) {
    SCOPED_TRACE(row.code);
    IoError e = IoError::from_errno(row.code, "open x");
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.os_code, row.code);
    EXPECT_TRUE(e.text.starts_with("open x: "));
  }
}

// Lines written by several threads at once come out whole, one per line.
TEST(DiagLine, LinesOfThreadsNeverMix) {
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> writers;
  // Four threads each write 200 lines, so exactly 800 lines are expected.
  for (char c : std::string("abcd")) {
    writers.emplace_back([c] {
      for (int i = 0; i < 200; ++i) diag_line(std::string(1000, c));
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream out(::testing::internal::GetCapturedStderr());
  int lines = 0;
  for (std::string line; std::getline(out, line); ++lines) {
    ASSERT_EQ(line.size(), 1000u);
    // A line made of one character only shows that no other thread's bytes got into it.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(lines, 800);
}

}  // namespace
}  // namespace qel
