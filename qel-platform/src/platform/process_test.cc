/*
 * Exercises ChildProcess, write_all_pipe and LineReader against real programs and pipes. It covers
 * piping both ways, exec failures reported as OS codes with no child left behind, kill and wait on
 * a sleeping child, and reaping on drop. It also checks that no stray descriptor reaches the
 * child, and that a closed or stalled reader becomes an error rather than a signal or a hang.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Appends a newline to every line, so an unterminated last line gains one; a read error ends the
// text early, as end of stream does.
std::string read_all(int fd) {
  LineReader reader(fd);
  std::string out;
  for (;;) {
    auto line = reader.next_line();
    if (!line || !*line) break;
    out += **line + "\n";
  }
  return out;
}

// True when `pid` is no longer a child of ours (reaped, nothing left as a zombie).
bool is_reaped(pid_t pid) {
  // errno is cleared so the ECHILD seen comes from this waitpid; a running or zombie child gives 0
  // or its pid instead.
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ChildProcess, PipesBothWaysAndReportsExit) {
  // Found through PATH; input echoed back; end of input ends the child.
  const std::string args[] = {"-c", "read a; echo \"got $a\"; exit 3"};
  // The shell reads one line, echoes it with a prefix and exits with 3, which code() reports after
  // wait.
  auto child = ChildProcess::spawn("sh", args);
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_GT(child->pid(), 0);
  Fd in = child->take_stdin();
  Fd out = child->take_stdout();
  ASSERT_TRUE(write_all_pipe(in.get(), bytes_of("hello\n")));
  in.reset();
  EXPECT_EQ(read_all(out.get()), "got hello\n");
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited());
  EXPECT_EQ(st->code(), 3);
  EXPECT_TRUE(is_reaped(child->pid()));
}

TEST(ChildProcess, ExecFailureComesBackAsErrorWithNoChildLeft) {
  auto dir = std::filesystem::temp_directory_path() / ("qel-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto not_exec = dir / "plain";
  // A valid script with mode 0644: the file exists but exec refuses it, which must come back as
  // EACCES, not ENOENT.
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  ::chmod(not_exec.c_str(), 0644);

  struct Case {
    const char* name;
    std::string program;
    int os_code;
  } cases[] = {
      {"missing absolute", (dir / "nope").string(), ENOENT},
      {"missing in PATH", "qel-no-such-program-xyz", ENOENT},
      {"empty name", "", ENOENT},
      {"not executable", not_exec.string(), EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(c.program);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().os_code, c.os_code);
    // The text must be the plain strerror message, with no context added.
    EXPECT_EQ(child.error().text, std::strerror(c.os_code));
  }
  // Every failed child was reaped inside spawn.
  errno = 0;
  // waitpid on -1 covers every child of the test process, not only those spawned here.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::filesystem::remove_all(dir);
}

TEST(ChildProcess, TryWaitKillWait) {
  // exec makes sleep replace the shell, so the SIGKILL reaches the sleeping process itself.
  const std::string args[] = {"-c", "exec sleep 30"};
  auto child = ChildProcess::spawn("/bin/sh", args);
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled());
  EXPECT_EQ(st->signal(), SIGKILL);
  EXPECT_TRUE(child->reaped());
  // Once reaped, kill must not touch a pid that may belong to someone else.
  EXPECT_TRUE(child->kill());
  // After reaping, try_wait returns the stored status rather than calling waitpid again.
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->signal(), SIGKILL);
}

TEST(ChildProcess, DroppedHandleLeavesNoZombie) {
  pid_t pid = 0;
  {
    const std::string args[] = {"-c", "exec sleep 30"};
    auto child = ChildProcess::spawn("/bin/sh", args);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // The handle's destructor killed and reaped the still-sleeping child when the scope ended.
  EXPECT_TRUE(is_reaped(pid));
}

TEST(ChildProcess, InheritsNoStrayDescriptor) {
  // A descriptor opened without close-on-exec elsewhere in the process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The shell prints "leaked" if that descriptor number is still open after exec, checked through
  // /proc/self/fd.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(fds[0]) + " && echo leaked || echo clean";
  const std::string args[] = {"-c", probe};
  auto child = ChildProcess::spawn("/bin/sh", args);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(child);
  Fd out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "clean\n");
  ASSERT_TRUE(child->wait());
}

TEST(WriteAllPipe, ClosedReaderIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  auto r = write_all_pipe(fds[1], bytes_of("x"));
  ::close(fds[1]);
  ASSERT_FALSE(r);
  // The read end is closed, so write fails with EPIPE; had SIGPIPE been delivered, the test
  // process would have died.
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
  // One MiB overfills the pipe, so the first call meets EAGAIN and then its 20 ms deadline.
  std::string big(1 << 20, 'x');  // far more than a pipe holds
  auto r = write_all_pipe(fds[1], bytes_of(big), std::chrono::milliseconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  // Room made in time: the whole buffer goes through.
  std::string drained;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) drained.append(buf, static_cast<std::size_t>(n));
  });
  auto ok = write_all_pipe(fds[1], bytes_of(big), std::chrono::milliseconds(10000));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(ok);
  // GE rather than EQ: the reader also gets the bytes the timed-out first call left in the pipe.
  EXPECT_GE(drained.size(), big.size());
}

TEST(LineReader, SplitsLinesAndKeepsALastUnterminatedOne) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The write fits in the pipe, so it finishes before any reader exists.
  ASSERT_TRUE(write_all_pipe(fds[1], bytes_of("a\n\nb c\nlast")));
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
