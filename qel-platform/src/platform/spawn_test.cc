/*
 * Tests spawning child processes with Command and spawn(): how exit codes and signals map to
 * ExitStatus, piped stdin and stdout, arguments and environment, the signal state a child starts
 * with, how exec failures are reported, and how Killer, try_wait and dropping a Child behave. Most
 * tests run their program through sh(), which wraps a script in /bin/sh -c. start_piped() wires
 * two close-on-exec pipes to the child's stdin and stdout and hands back the parent's ends.
 * read_all() drains those ends to end of stream. any_zombie() checks, without reaping, that no
 * exited child has been left unreaped.
 */
#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include "proto/testing/bytes.h"

namespace qel::platform {
namespace {

using qel::testing::bytes;

// The id of an exited, unreaped child of ours, or 0.
pid_t any_zombie() {
  siginfo_t info{};
  // WNOWAIT leaves a found zombie in place, so the check itself reaps nothing. With WNOHANG and no
  // exited child, si_pid stays 0 from the zeroed info. Any error, such as ECHILD when there are no
  // children, also gives 0.
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return 0;
  return info.si_pid;
}

// With -c, the word after the script becomes $0 and the next becomes $1, so the first arg() a
// caller adds lands in $0.
Command sh(const std::string& script) { return std::move(Command("/bin/sh").arg("-c").arg(script)); }

// A child with piped standard input and output.
struct Piped {
  Child child;
  Fd to_child, from_child;
};

// The child gets the read end of `in` and the write end of `out`. Those ends stay in the optionals
// and close when they go out of scope on return, so the parent's read end sees end of stream once
// the child exits.
Piped start_piped(const Command& command) {
  auto in = pipe_cloexec();
  auto out = pipe_cloexec();
  EXPECT_TRUE(in && out);
  SpawnOptions o;
  o.stdin_fd = in->first.get();
  o.stdout_fd = out->second.get();
  auto child = spawn(command, o);
  // The error text is streamed only when spawn failed, because error() may only be read then.
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text);
  return Piped{std::move(*child), std::move(in->second), std::move(out->first)};
}

std::string read_all(const Fd& fd) {
  std::string out;
  char buf[256];
  for (;;) {
    // read_some retries EINTR. A read error ends the loop just like end of stream does, and
    // whatever was read so far is returned.
    auto n = read_some(fd.get(), std::as_writable_bytes(std::span(buf)));
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Spawn, ExitStatusTable) {
  struct Row {
    const char* script;
    ExitStatus want;
  };
  // A clean exit gives {code, 0}. A child killed by a signal is expected to give code 128 +
  // signal, with the signal in the second field.
  const Row rows[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"exit 255", {255, 0}},
      {"kill -TERM $$", {128 + SIGTERM, SIGTERM}},
      {"kill -KILL $$", {128 + SIGKILL, SIGKILL}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script);
    auto child = spawn(sh(r.script), {});
    ASSERT_TRUE(child.has_value());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, r.want);
    // The second wait must return the status already recorded, because the pid has been reaped by
    // then.
    EXPECT_EQ(child->wait(), status) << "a second wait gives the same status";
  }
}

TEST(Spawn, PipedStdioArgumentsAndEnvironment) {
  // "first" fills $0 (see sh), so $1 expands empty. The variable is set twice and the later value,
  // x2, is the one expected.
  Command cmd = sh("read line; echo \"$line|$0|$1|$QEL_SPAWN_X\"");
  cmd.arg("first").env("QEL_SPAWN_X", "x1").env("QEL_SPAWN_X", "x2");
  auto p = start_piped(cmd);
  ASSERT_TRUE(write_all(p.to_child.get(), bytes("hello\n")));
  // Closing the parent's write end gives the child's stdin end of stream.
  p.to_child.reset();
  EXPECT_EQ(read_all(p.from_child), "hello|first||x2\n");
  EXPECT_EQ(p.child.wait()->code, 0u);
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // An ignored SIGPIPE and a blocked SIGTERM of ours must not reach the child.
  struct sigaction ign{}, old_pipe{};
  // The SIGPIPE disposition and the signal mask are changed only around start_piped, and both are
  // restored right after.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t term, old_mask;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  // grep itself, not through a shell that might reset them on its own.
  auto p = start_piped(std::move(Command("grep").arg("-E").arg("^(SigBlk|SigIgn)").arg("/proc/self/status")));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  std::string status = read_all(p.from_child);
  // The SigBlk and SigIgn lines in /proc/<pid>/status are hex bitmasks, so an all-zero mask means
  // nothing is blocked or ignored.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
  (void)p.child.wait();
}

TEST(Spawn, ExecFailureIsReportedWithTheOsTextAndReaped) {
  struct Row {
    Command command;
    ErrorKind kind;
    std::string text;
  };
  // A chdir failure is expected to carry the text "failed to enter <dir>" instead of the program
  // name.
  Command missing_cwd = sh("true");
  missing_cwd.cwd("/nonexistent/qel");
  Command empty_path("qel-nowhere");
  empty_path.env("PATH", "");
  // /etc/passwd is not executable and /tmp is a directory, so exec fails with EACCES in both
  // cases. With an empty PATH, the lookup finds nothing.
  const std::vector<Row> rows = {
      {Command("qel-no-such-program"), ErrorKind::NotFound, "qel-no-such-program: No such file or directory"},
      {Command("/nonexistent/prog"), ErrorKind::NotFound, "/nonexistent/prog: No such file or directory"},
      {Command("/etc/passwd"), ErrorKind::PermissionDenied, "/etc/passwd: Permission denied"},
      {Command("/tmp"), ErrorKind::PermissionDenied, "/tmp: Permission denied"},
      {missing_cwd, ErrorKind::NotFound, "failed to enter /nonexistent/qel: No such file or directory"},
      {empty_path, ErrorKind::NotFound, "qel-nowhere: No such file or directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto child = spawn(r.command, {});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, r.kind);
    EXPECT_EQ(child.error().text, r.text);
    // A child that failed to exec must already be reaped when spawn returns.
    EXPECT_EQ(any_zombie(), 0);
  }
}

TEST(Spawn, KillerEndsABlockedWaitAndIsHarmlessAfterTheReap) {
  // exec replaces the shell with sleep under the same pid. Reading the one byte of "up" shows the
  // child is running before it is signalled.
  auto p = start_piped(sh("echo up; exec sleep 1000"));
  char c;
  ASSERT_TRUE(read_exact(p.from_child.get(), std::as_writable_bytes(std::span(&c, 1))));
  Killer killer = p.child.killer();
  // status starts as an error, so a wait that never assigned it fails the assertion.
  IoResult<ExitStatus> status = io_error(ErrorKind::Other, "not yet");
  std::thread waiter([&] { status = p.child.wait(); });
  ASSERT_TRUE(killer.terminate().has_value());
  waiter.join();
  ASSERT_TRUE(status.has_value());
  // The expected code shows that terminate() ends the child with SIGKILL.
  EXPECT_EQ(status->code, 128u + SIGKILL);
  EXPECT_TRUE(killer.terminate().has_value()) << "a reaped child is left alone";
}

TEST(Spawn, TryWaitSeesTheExitWithoutBlocking) {
  auto p = start_piped(sh("read x; exit 4"));
  auto first = p.child.try_wait();
  ASSERT_TRUE(first.has_value());
  // The outer value means no error and the empty inner value means still running, because the
  // child is blocked in read.
  EXPECT_FALSE(first->has_value());
  p.to_child.reset();  // the read ends, the child exits
  EXPECT_EQ(read_all(p.from_child), "");
  auto status = p.child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 4u);
  // Once wait has reaped the child, try_wait returns the recorded status.
  auto again = p.child.try_wait();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->code, 4u);
}

TEST(Spawn, DroppedChildIsReapedWhenItEnds) {
  pid_t pid;
  Fd to_child;
  {
    auto p = start_piped(sh("read x"));
    pid = static_cast<pid_t>(p.child.id());
    // to_child is moved out so the child keeps its stdin open, and keeps running, after p is
    // destroyed.
    to_child = std::move(p.to_child);
  }  // dropped while it still runs
  to_child.reset();  // now it ends
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(::kill(pid, 0), 0) << "still there (zombie?)";
  EXPECT_EQ(any_zombie(), 0);
}

}  // namespace
}  // namespace qel::platform
