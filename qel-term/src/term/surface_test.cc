/*
 * Tests for Surface, which starts a program under a pseudo-terminal: its error texts, output and
 * input, resizing, cursor-query replies, killing the process group, delivery of the final output,
 * program lookup through PATH, environment and working folder, descriptor inheritance and
 * concurrent launches. Most tests build a child with run_sh, whose reader thread feeds a
 * Collector. Each test then ends through Running::finish, which waits for the child, drops the
 * test's surface and joins the reader, in that order. Tests that build a Running by hand start the
 * reader themselves and still end through finish.
 */
#include "term/surface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "term/reader.h"
#include "term/testing/collector.h"
#include "proto/testing/bytes.h"

namespace qel {
namespace {

using testing::Collector;
using Env = std::vector<std::pair<std::string, std::string>>;

using qel::testing::bytes;

// A child running `/bin/sh -c script` with its reader feeding a collector.
struct Running {
  // Held by pointer so the address captured by the sink stays fixed when a Running is moved out of
  // run_sh.
  std::unique_ptr<Collector> out = std::make_unique<Collector>();
  std::shared_ptr<Surface> surface;
  ReaderHandle reader;

  // Waits for the child, lets the surface go as the broker does, then
  // waits for the reader to deliver the rest.
  platform::ExitStatus finish() {
    // wait blocks until the child exits. A missing value means the wait itself failed, which the
    // next line reports.
    auto status = surface->wait();
    EXPECT_TRUE(status.has_value());
    // The test's shared_ptr is dropped before the join, so the join happens with this reference
    // already released.
    surface.reset();
    reader.thread.join();
    // A failed wait yields code 999, so any later comparison with a real exit code fails visibly
    // instead of throwing.
    return status.value_or(platform::ExitStatus{999, 0});
  }
};

// A launch failure is recorded and returns a Running with a null surface, which is why every
// caller asserts on r.surface first. A reader failure leaves the reader handle
// default-constructed.
Running run_sh(const std::string& script, SurfaceSize size = SurfaceSize::make(24, 80), Env env = {},
               std::optional<std::string> cwd = std::nullopt) {
  Running r;
  std::vector<std::string> args = {"-c", script};
  auto s = Surface::launch("/bin/sh", args, size, cwd, env);
  if (!s) {
    ADD_FAILURE() << s.error().text();
    return r;
  }
  r.surface = *s;
  // The reader takes the surface's output side. A surface allows one reader only; see
  // SecondTakeOfTheReaderIsRefused.
  auto h = reader::start(r.surface, r.out->sink());
  EXPECT_TRUE(h.has_value());
  if (h) r.reader = std::move(*h);
  return r;
}

TEST(SurfaceError, DisplayTexts) {
  const std::pair<SurfaceError, const char*> rows[] = {
      {SurfaceError::open("no ptys left"), "failed to open a pty: no ptys left"},
      {SurfaceError::spawn("x: No such file or directory"),
       "failed to spawn a child under the pty: x: No such file or directory"},
      {SurfaceError::io(IoError(ErrorKind::BrokenPipe, "Broken pipe", EPIPE)), "surface i/o failed: Broken pipe"},
      {SurfaceError::writer_taken(), "the surface writer was already taken"},
      {SurfaceError::reader_taken(), "the surface reader was already taken"},
  };
  // Each error kind must render as its own fixed prefix followed by the detail text it was built
  // with.
  for (const auto& [e, text] : rows) EXPECT_EQ(e.text(), text);
}

TEST(Surface, PrintsAndExitsWithItsCode) {
  auto r = run_sh("printf 'hello\\n'; exit 7");
  ASSERT_TRUE(r.surface);
  EXPECT_TRUE(r.surface->pid().has_value());
  auto status = r.finish();
  EXPECT_EQ(status.code, 7u);
  // The terminal's output processing turns the child's "\n" into "\r\n", so that is the expected
  // ending.
  EXPECT_EQ(r.out->text(), "hello\r\n");
}

TEST(Surface, ReadsInput) {
  auto r = run_sh("read line; echo \"got:$line\"");
  ASSERT_TRUE(r.surface);
  // "\r" ends the line because the terminal maps carriage return to newline on input, as a typed
  // Enter would.
  ASSERT_TRUE(r.surface->write(bytes("abc\r")).has_value());
  EXPECT_TRUE(r.out->wait_for("got:abc"));
  EXPECT_EQ(r.finish().code, 0u);
}

TEST(Surface, ReportsItsSizeAndFollowsAResize) {
  // The `read x` holds back the second `stty size` until the test has resized and sent a line, so
  // the two reports bracket the resize.
  auto r = run_sh("stty size; read x; stty size", SurfaceSize::make(24, 80));
  ASSERT_TRUE(r.surface);
  ASSERT_TRUE(r.out->wait_for("24 80"));
  ASSERT_TRUE(r.surface->resize(SurfaceSize::make(30, 100)).has_value());
  ASSERT_TRUE(r.surface->write(bytes("\r")).has_value());
  EXPECT_TRUE(r.out->wait_for("30 100"));
  EXPECT_EQ(r.finish().code, 0u);
}

TEST(Surface, CursorQueryFromTheChildIsAnswered) {
  // The child reads the reply back from its terminal and prints it in hex.
  auto r = run_sh("stty raw -echo; printf '\\033[6n'; head -c 6 | od -An -tx1");
  ASSERT_TRUE(r.surface);
  EXPECT_TRUE(r.out->wait_for("1b 5b 31 3b 31 52"));
  EXPECT_EQ(r.finish().code, 0u);
  // The reader answered exactly one query, the one the child sent.
  EXPECT_EQ(r.reader.queries_answered->load(), 1u);
}

TEST(Surface, KillWhileAnotherThreadWaitsEndsTheWholeGroup) {
  // `$!` is the background sleep's pid. The trailing ":" marks where the number ends, so
  // wait_for(":\r\n") only succeeds once the whole pid has arrived.
  auto r = run_sh("sleep 1000 & echo \"bg:$!:\"; wait");
  ASSERT_TRUE(r.surface);
  ASSERT_TRUE(r.out->wait_for(":\r\n"));
  std::string text = r.out->text();
  auto at = text.find("bg:");
  ASSERT_NE(at, std::string::npos);
  // stoi reads the digits after "bg:" and stops at the ":".
  int bg = std::stoi(text.substr(at + 3));

  std::optional<SurfaceResult<platform::ExitStatus>> waited;
  // The watcher is already blocked in wait when kill runs, so kill has to proceed while another
  // thread waits.
  std::thread watcher([&] { waited = r.surface->wait(); });
  ASSERT_TRUE(r.surface->kill().has_value());  // must not wait for the blocked wait
  watcher.join();
  ASSERT_TRUE(waited && waited->has_value());
  // A signal death is reported as 128 plus the signal number in code, and as the signal itself in
  // signal.
  EXPECT_EQ((*waited)->code, 128u + SIGKILL);
  EXPECT_EQ((*waited)->signal, SIGKILL);

  // The background sleep was in the group: it is gone (or a zombie of init).
  auto gone = [bg] {
    std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the last ")" and one space, e.g. "42 (sleep) Z 1 ..." gives "Z". An
    // unreadable file gives an empty string, meaning the process is gone.
    auto close = s.rfind(')');
    return s.empty() || (close != std::string::npos && s.substr(close + 2, 1) == "Z");
  };
  // The group kill does not finish at once, so this polls until the pid disappears or turns
  // zombie, bounded by kGenerous.
  auto deadline = std::chrono::steady_clock::now() + testing::kGenerous;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(gone());
  r.surface.reset();
  r.reader.thread.join();
}

TEST(Surface, KillAfterExitReportsSuccess) {
  auto r = run_sh("exit 0");
  ASSERT_TRUE(r.surface);
  // A second reference keeps the surface alive after finish resets r.surface, so kill can be
  // called once the child is reaped.
  auto surface = r.surface;
  EXPECT_EQ(r.finish().code, 0u);
  EXPECT_TRUE(surface->kill().has_value());
}

TEST(Surface, LastOutputOfAChildThatExitsAtOnceIsDelivered) {
  // Thirty runs of a child that prints and exits at once, each of which must still deliver all of
  // its output.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    auto r = run_sh("printf 'final words'");
    ASSERT_TRUE(r.surface);
    r.finish();
    EXPECT_EQ(r.out->text(), "final words");
  }
  // About 3000 lines, more than one read can take, so output arrives in many chunks and the end
  // must still follow the last line.
  auto r = run_sh("i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done; printf END");
  ASSERT_TRUE(r.surface);
  r.finish();
  std::string text = r.out->text();
  EXPECT_NE(text.find("line2999\r\nEND"), std::string::npos);
  EXPECT_TRUE(text.ends_with("END"));
  // The reader's byte count must equal the collected size, so no chunk was dropped or counted
  // twice.
  EXPECT_EQ(r.reader.bytes_read->load(), text.size());
}

TEST(Surface, SecondTakeOfTheReaderIsRefused) {
  auto r = run_sh("exit 0");
  ASSERT_TRUE(r.surface);
  int calls = 0;
  // A second start on the same surface must fail with ReaderTaken, and its callback must never
  // run.
  auto again = reader::start(r.surface, [&](std::span<const std::byte>, bool) { ++calls; });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), SurfaceError::Kind::ReaderTaken);
  EXPECT_EQ(again.error().text(), "the surface reader was already taken");
  r.finish();
  EXPECT_EQ(calls, 0);
}

// These two variables are set in the test process, so the child inherits them unless the request's
// pairs replace them.
TEST(Surface, EnvironmentPairsGoOverOurOwnAndCwdIsUsed) {
  ::setenv("QEL_SURFACE_BASE", "inherited", 1);
  ::setenv("QEL_SURFACE_KEEP", "kept", 1);
  auto dir = std::filesystem::temp_directory_path() / ("qel-surface-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto r = run_sh("echo \"$A,$B,$QEL_SURFACE_BASE,$QEL_SURFACE_KEEP\"; pwd", SurfaceSize::make(24, 80),
                  {{"A", "1"}, {"B", "2"}, {"QEL_SURFACE_BASE", "replaced"}}, dir.native());
  ASSERT_TRUE(r.surface);
  r.finish();
  // A, B and the replacement come from the pairs; KEEP is inherited unchanged. pwd prints the
  // requested working folder.
  EXPECT_EQ(r.out->text(), "1,2,replaced,kept\r\n" + dir.native() + "\r\n");
  ::unsetenv("QEL_SURFACE_BASE");
  ::unsetenv("QEL_SURFACE_KEEP");
  std::filesystem::remove_all(dir);
}

TEST(Surface, ProgramIsFoundThroughPath) {
  // "sh" has no listed extension anywhere: found as a plain file in PATH.
  std::vector<std::string> args = {"-c", "echo via-path"};
  // "sh" has no folder part and no extension, so lookup falls through the extension entries to a
  // plain file of that name in a PATH folder.
  auto s = Surface::launch("sh", args, SurfaceSize::make(24, 80), std::nullopt, {});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // Running is built field by field with an empty reader. The dereference on the next line assumes
  // reader::start succeeded.
  Running r{std::make_unique<Collector>(), *s, {}};
  r.reader = *reader::start(r.surface, r.out->sink());
  r.finish();
  EXPECT_EQ(r.out->text(), "via-path\r\n");
}

TEST(Surface, BatchScriptRunsThroughTheInterpreterBeforeTheRequestArguments) {
  // A stand-in "cmd.exe" on PATH shows the command line the surface built.
  auto dir = std::filesystem::temp_directory_path() / ("qel-surface-cmd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // This shell script, named cmd.exe, prints each argument it gets in brackets, then the value
    // of QEL_K.
    std::ofstream(dir / "cmd.exe") << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done; echo \" $QEL_K\"\n";
    // Only the file's existence and its .CMD extension matter to the lookup; its content is never
    // run.
    std::ofstream(dir / "build.CMD") << "rem\n";
  }
  // owner_all sets the owner's execute bit so the script can be started.
  std::filesystem::permissions(dir / "cmd.exe", std::filesystem::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.native() + ":" + old_path).c_str(), 1);
  ::unsetenv("PATHEXT");
  std::vector<std::string> args = {"one", "two words"};
  // The key appears twice; the expected output shows the later value, "second", winning.
  Env env = {{"QEL_K", "first"}, {"QEL_K", "second"}};
  auto s = Surface::launch("build", args, SurfaceSize::make(24, 80), std::nullopt, env);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  Running r{std::make_unique<Collector>(), *s, {}};
  r.reader = *reader::start(r.surface, r.out->sink());
  r.finish();
  // The interpreter's "/d /c script" comes before the request arguments, and "two words" stays a
  // single argument.
  EXPECT_EQ(r.out->text(), "[/d][/c][" + (dir / "build.CMD").native() + "][one][two words] second\r\n");
  std::filesystem::remove_all(dir);
}

TEST(Surface, MissingProgramIsASpawnErrorAndLeavesNoZombie) {
  struct Row {
    std::string program;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"qel-no-such-program", "failed to spawn a child under the pty: qel-no-such-program: No such file or directory"},
      {"/nonexistent/qel-prog",
       "failed to spawn a child under the pty: /nonexistent/qel-prog: No such file or directory"},
      {"/etc/passwd", "failed to spawn a child under the pty: /etc/passwd: Permission denied"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program);
    auto s = Surface::launch(r.program, {}, SurfaceSize::make(24, 80), std::nullopt, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), SurfaceError::Kind::Spawn);
    EXPECT_EQ(s.error().text(), r.want);
    // Even when the spawn fails, no exited child may be left unreaped.
    EXPECT_EQ(testing::zombie_children(), std::vector<int>{});
  }
}

TEST(Surface, MissingWorkingFolderIsASpawnError) {
  std::vector<std::string> args = {"-c", "true"};
  // A working folder that does not exist fails the spawn, and the error text names the folder it
  // could not enter.
  auto s = Surface::launch("/bin/sh", args, SurfaceSize::make(24, 80), std::string("/nonexistent/qel-dir"), {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "failed to spawn a child under the pty: failed to enter /nonexistent/qel-dir: No such file or directory");
  EXPECT_EQ(testing::zombie_children(), std::vector<int>{});
}

TEST(Surface, NoDescriptorOfOursReachesTheChild) {
  // Descriptors opened the careless way, without close-on-exec.
  int devnull = ::open("/dev/null", O_RDONLY);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto other = Surface::launch("/bin/sh", std::vector<std::string>{"-c", "read x"}, SurfaceSize::make(24, 80),
                               std::nullopt, {});
  ASSERT_TRUE(other.has_value());

  // ls lists the child's own descriptors, each with its target after " -> ".
  auto r = run_sh("ls -l /proc/self/fd/");
  ASSERT_TRUE(r.surface);
  r.finish();
  auto targets = testing::fd_targets(r.out->text());
  EXPECT_GE(targets.size(), 3u);
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    // Only the child's own terminal and the /proc entry ls itself opened may appear. Any inherited
    // descriptor would show another target.
    EXPECT_TRUE(t.starts_with("/dev/pts/") || t.starts_with("/proc/")) << r.out->text();
  }
  ::close(devnull);
  ::close(fds[0]);
  ::close(fds[1]);
  (void)(*other)->kill();
  (void)(*other)->wait();
}

TEST(Surface, ChildrenStartedFromManyThreadsAtOnce) {
  // 8 threads with 4 children each gives 32 launches, all of which must succeed.
  constexpr int kThreads = 8, kEach = 4;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < kEach; ++i) {
        std::string tag = "t" + std::to_string(t) + "i" + std::to_string(i);
        auto r = run_sh("echo " + tag + "; exit " + std::to_string(i));
        // A failed launch ends that thread early, so good falls short of 32 and the check below
        // fails.
        if (!r.surface) return;
        auto status = r.finish();
        // Each child's exit code and output must be its own; a mix-up between concurrent launches
        // would break one of them.
        if (status.code == static_cast<std::uint32_t>(i) && r.out->text() == tag + "\r\n") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(testing::zombie_children(), std::vector<int>{});
}

}  // namespace
}  // namespace qel
