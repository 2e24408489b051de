/*
 * Checks that writing to a pipe whose read end is closed fails with EPIPE and leaves no SIGPIPE
 * pending, that a non-blocking write times out while nothing reads yet finishes once a reader
 * drains the pipe, and that LineReader keeps empty lines and a last line without "\n".
 */
#include "platform/pipe_io.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "proto/testing/bytes.h"

namespace qel::platform {
namespace {


TEST(WriteAllPipe, ClosedReaderIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  auto r = write_all_pipe(fds[1], testing::bytes("x"));
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EPIPE);
  // The SIGPIPE was taken off again rather than left pending.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(WriteAllPipe, NonBlockingWriteGivesUpWhenTheReaderNeverReads) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_TRUE(set_nonblocking(fds[1]));
  std::string big(1 << 20, 'x');  // far more than a pipe holds
  auto r = write_all_pipe(fds[1], testing::bytes(big), std::chrono::milliseconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  // Room made in time: the whole buffer goes through.
  std::string drained;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) drained.append(buf, static_cast<std::size_t>(n));
  });
  // The timed-out write above left part of the buffer in the pipe, so the reader drains that plus
  // all of big, hence the GE below.
  auto ok = write_all_pipe(fds[1], testing::bytes(big), std::chrono::milliseconds(10000));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(ok);
  EXPECT_GE(drained.size(), big.size());
}

TEST(LineReader, SplitsLinesAndKeepsALastUnterminatedOne) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The input fits in the pipe, so this blocking write finishes before anything reads.
  ASSERT_TRUE(write_all_pipe(fds[1], testing::bytes("a\n\nb c\nlast")));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.next_line();
    ASSERT_TRUE(line);
    if (!*line) break;
    lines.push_back(**line);
  }
  ::close(fds[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b c", "last"}));
}

}  // namespace
}  // namespace qel::platform
