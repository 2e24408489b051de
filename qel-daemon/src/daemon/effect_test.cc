/*
 * Tests the effect journal, a log of PENDING and DONE lines keyed by two numbers that run_once
 * consults so each effect runs once per key. Each test writes the file directly, opens or replays
 * it, and checks which keys come back done or pending and exactly which bytes were appended.
 * Durable kinds get a PENDING line before the effect runs and a DONE line after it. Pty keys are
 * kept in memory only. Forked children simulate torn writes and crashes, using a file-size limit
 * or a self-sent SIGKILL. Threads check that a second call for a running key waits for the first.
 */
#include "daemon/effect.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/testing/broker_harness.h"
#include "proto/testing/env.h"
#include "proto/testing/scratch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder. path_ sits under "sub", which does not exist until
// write_file or open creates it, so opening also exercises parent creation.
class EffectJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = scratch_.path() / "sub" / "daemon-effects.log";
  }

  void write_file(const std::string& text) {
    fs::create_directories(path_.parent_path());
    // Binary mode keeps "\r\n" and raw bytes exactly as the test wrote them.
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string read_file() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. A failed open returns nullptr, so the caller's ASSERT_TRUE(j) stops the test.
  std::shared_ptr<EffectJournal> open() {
    auto j = EffectJournal::open(path_);
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().text);
    return j ? *j : nullptr;
  }

  testing::ScratchDir scratch_{"qel-effect"};
  // This reference into scratch_ is only valid because scratch_ is declared, and so constructed,
  // before it.
  const fs::path& dir_ = scratch_.path();
  fs::path path_;
};

// Runs an effect that counts its calls and succeeds.
IoResult<EffectOutcome> run_counting(EffectJournal& j, EffectKey key, EffectKind kind, int& calls) {
  // calls counts how often the journal actually invoked the body; tests compare it against the
  // outcome.
  return j.run_once(key, kind, [&calls]() -> IoResult<void> {
    ++calls;
    return {};
  });
}

// Wire values 0 to 4 in declaration order; Pty is the only kind that is not durable.
TEST(EffectKindTest, NamesAndDurability) {
  struct Row {
    EffectKind kind;
    std::uint8_t value;
    std::string_view name;
    bool durable;
  };
  const Row rows[] = {
      {EffectKind::Pty, 0, "pty", false},         {EffectKind::Spool, 1, "spool", true},
      {EffectKind::Registry, 2, "registry", true}, {EffectKind::NetDial, 3, "net-dial", true},
      {EffectKind::NetSend, 4, "net-send", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_EQ(r.kind.value(), r.value);
    EXPECT_EQ(r.kind.name(), r.name);
    EXPECT_EQ(r.kind.is_durable(), r.durable);
  }
}

// The first row's number is the first field of EffectKey. A leading '+' is accepted and UINT64_MAX
// parses, but one more overflows to nullopt. A minus sign, a lone '+', an empty string, a leading
// space or a missing part all give nullopt.
TEST(EffectParseKeyTest, Table) {
  using O = std::optional<std::string_view>;
  struct Row {
    O a, b;
    std::optional<EffectKey> want;
  };
  const Row rows[] = {
      {"0", "7", EffectKey{0, 7}},
      {"+3", "+5", EffectKey{3, 5}},
      {"18446744073709551615", "1", EffectKey{UINT64_MAX, 1}},
      {"18446744073709551616", "1", std::nullopt},
      {"x", "7", std::nullopt},
      {"-1", "7", std::nullopt},
      {"+", "7", std::nullopt},
      {"", "7", std::nullopt},
      {"1", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {" 1", "2", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a.value_or("<none>")) + "/" + std::string(r.b.value_or("<none>")));
    EXPECT_EQ(effect::parse_key(r.a, r.b), r.want);
  }
}

TEST_F(EffectJournalTest, MissingFileOpensEmptyAndCreatesIt) {
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(read_file(), "");
}

// Every folder open creates on the way must be mode 0700. Masking with perms::all keeps only the
// nine rwx bits.
TEST_F(EffectJournalTest, DataFolderItCreatesIsPrivate) {
  path_ = dir_ / "home" / "qel-core" / "daemon-effects.log";
  ASSERT_TRUE(open());
  for (const fs::path& made : {dir_ / "home", dir_ / "home" / "qel-core"}) {
    SCOPED_TRACE(made.string());
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// DONE wins in either line order. The kind name is optional, and CR LF, tabs and extra spaces are
// tolerated. A final line without a newline is ignored. Lines with a bad number, too few fields,
// an unknown or lowercase tag, or nothing but blanks are skipped.
TEST_F(EffectJournalTest, ReplayCases) {
  const EffectKey k7{0, 7};
  struct Row {
    const char* name;
    std::string file;
    bool done, pending;
  };
  const Row rows[] = {
      {"pending only", "PENDING 0 7 net-dial\n", false, true},
      {"pending then done", "PENDING 0 7 net-dial\nDONE 0 7\n", true, false},
      {"done then pending", "DONE 0 7\nPENDING 0 7 net-dial\n", true, false},
      {"pending without kind name", "PENDING 0 7\n", false, true},
      {"crlf and extra spaces", "  PENDING\t0   7 net-dial\r\nDONE 0 7\r\n", true, false},
      {"unterminated last line is torn", "PENDING 0 7 net-dial\nDONE 0 7", false, true},
      {"malformed lines skipped",
       "PENDING x 7 net-dial\nDONE 7\nDONE\nHELLO 0 7\n\n   \npending 0 7\n", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(r.file);
    auto sets = EffectJournal::replay(path_);
    ASSERT_TRUE(sets.has_value());
    // replay returns a pair: first is the done set, second the pending set.
    EXPECT_EQ(sets->first.contains(k7), r.done);
    EXPECT_EQ(sets->second.contains(k7), r.pending);
  }
}

TEST_F(EffectJournalTest, InvalidUtf8FailsOpen) {
  write_file("DONE 0 7\nPENDING 0 \xff 8\n");
  auto j = EffectJournal::open(path_);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(j.error().text, path_.string() + ": line 2: stream did not contain valid UTF-8");
}

// A PENDING left by an earlier process is run again. A second PENDING line is appended before the
// DONE, so the file ends up with two PENDING lines for the key.
TEST_F(EffectJournalTest, PendingKeyRunsAgainAndGainsDone) {
  write_file("PENDING 0 7 net-dial\n");
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->is_pending({0, 7}));
  int calls = 0;
  auto out = run_counting(*j, {0, 7}, EffectKind::NetDial, calls);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, EffectOutcome::Ran);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_file(), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
}

// A done key returns AlreadyApplied without calling the body and appends no bytes.
TEST_F(EffectJournalTest, DoneKeyIsAlreadyAppliedAndWritesNothing) {
  write_file("PENDING 0 7 net-dial\nDONE 0 7\n");
  auto j = open();
  ASSERT_TRUE(j);
  int calls = 0;
  auto out = run_counting(*j, {0, 7}, EffectKind::NetDial, calls);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, EffectOutcome::AlreadyApplied);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read_file(), "PENDING 0 7 net-dial\nDONE 0 7\n");
}

// {3,5} and {0,5} differ only in their first number and are tracked separately. The Pty run writes
// nothing yet is still remembered by this journal, so its second call is AlreadyApplied.
TEST_F(EffectJournalTest, ScopesAreIndependentAndPtyIsNotWritten) {
  auto j = open();
  ASSERT_TRUE(j);
  int input_calls = 0, dial_calls = 0;
  EXPECT_EQ(run_counting(*j, {3, 5}, EffectKind::Pty, input_calls), EffectOutcome::Ran);
  EXPECT_EQ(read_file(), "");
  EXPECT_EQ(run_counting(*j, {0, 5}, EffectKind::NetDial, dial_calls), EffectOutcome::Ran);
  EXPECT_EQ(run_counting(*j, {3, 5}, EffectKind::Pty, input_calls), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(run_counting(*j, {0, 5}, EffectKind::NetDial, dial_calls), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(input_calls, 1);
  EXPECT_EQ(dial_calls, 1);
  EXPECT_EQ(read_file(), "PENDING 0 5 net-dial\nDONE 0 5\n");

  // In-memory keys are forgotten by the next process; durable ones are not.
  j.reset();
  // A fresh open rebuilds state from the file alone, so only the NetDial key comes back.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_done({3, 5}));
  EXPECT_TRUE(again->is_done({0, 5}));
}

// The body's error is returned unchanged, and only the PENDING line is on disk. The next run_once
// for the same key runs the body again and then moves the key from pending to done.
TEST_F(EffectJournalTest, FailedEffectStaysPendingAndRunsAgain) {
  auto j = open();
  ASSERT_TRUE(j);
  int calls = 0;
  auto out = j->run_once({0, 9}, EffectKind::NetSend, [&]() -> IoResult<void> {
    ++calls;
    return io_error(ErrorKind::Other, "peer gone");
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text, "peer gone");
  EXPECT_TRUE(j->is_pending({0, 9}));
  EXPECT_EQ(read_file(), "PENDING 0 9 net-send\n");

  EXPECT_EQ(run_counting(*j, {0, 9}, EffectKind::NetSend, calls), EffectOutcome::Ran);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(j->is_done({0, 9}));
  EXPECT_FALSE(j->is_pending({0, 9}));
}

// Opening truncates the file after its last newline, so the prefix of a longer key is never read
// as a shorter one.
TEST_F(EffectJournalTest, TornTailIsDroppedAtOpen) {
  // "DONE 0 17" cut short: read as a record it would mark op 1 done.
  write_file("PENDING 0 17 net-dial\nDONE 0 1");
  {
    auto j = open();
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->is_done({0, 1}));
    EXPECT_TRUE(j->is_pending({0, 17}));
    // The file itself was cut at open, not just ignored in memory.
    EXPECT_EQ(read_file(), "PENDING 0 17 net-dial\n");
    int calls = 0;
    EXPECT_EQ(run_counting(*j, {0, 8}, EffectKind::NetSend, calls), EffectOutcome::Ran);
  }
  // New records start at the cut, so no line is glued onto the torn bytes.
  EXPECT_EQ(read_file(), "PENDING 0 17 net-dial\nPENDING 0 8 net-send\nDONE 0 8\n");
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_done({0, 1}));
  EXPECT_TRUE(again->is_done({0, 8}));
}

// Runs `body` in a child process whose files may grow to `limit` bytes; a
// write past it fails with EFBIG (SIGXFSZ ignored). The child's exit code is
// body's result: 0 when every check held, else the number of the first that
// did not.
int run_with_file_size_limit(rlim_t limit, const std::function<int()>& body) {
  pid_t child = ::fork();
  // -1 tells the caller fork failed; body exit codes are meant to stay small.
  if (child < 0) return -1;
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit changes; the hard limit read by getrlimit is kept so the body can raise
    // the soft limit again.
    rlimit rl{};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = limit;
    // _exit skips the parent's atexit handlers and stdio flushing, which the forked copy of gtest
    // must not run. Exit code 100 marks a limit that could not be set.
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  // -2 covers a failed wait and a child that ended by signal instead of exiting.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status);
}

// The limit leaves 9 bytes past the existing file, enough for "PENDING 0". The PENDING line for
// key 17 is torn, so run_once must fail before calling the body. Neither set may gain the key, and
// the partial bytes must be truncated back to before.size().
TEST_F(EffectJournalTest, PendingThatCannotBeWrittenRunsNothingAndRecordsNothing) {
  const std::string before = "PENDING 0 7 net-dial\nDONE 0 7\n";
  write_file(before);
  // Room for "PENDING 0" and no more.
  const int failed = run_with_file_size_limit(before.size() + 9, [&]() -> int {
    auto j = EffectJournal::open(path_);
    if (!j) return 1;
    bool ran = false;
    auto out = (*j)->run_once({0, 17}, EffectKind::NetDial, [&]() -> IoResult<void> {
      ran = true;
      return {};
    });
    if (out.has_value()) return 2;
    if (ran) return 3;
    if ((*j)->is_pending({0, 17}) || (*j)->is_done({0, 17})) return 4;
    if (fs::file_size(path_) != before.size()) return 5;  // the torn bytes are cut off
    // With room again the journal goes on with whole lines.
    rlimit rl{};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    // Raising the soft limit to the hard limit lets the same journal append whole lines again.
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 6;
    out = (*j)->run_once({0, 18}, EffectKind::NetDial, []() -> IoResult<void> { return {}; });
    if (!out || *out != EffectOutcome::Ran) return 7;
    return 0;
  });
  EXPECT_EQ(failed, 0);
  // The parent sees no trace of key 17, only the two complete lines for key 18.
  EXPECT_EQ(read_file(), before + "PENDING 0 18 net-dial\nDONE 0 18\n");
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->is_pending({0, 17}));
  EXPECT_FALSE(j->is_done({0, 17}));
}

// The extra 8 bytes fit "DONE 0 1", so the effect runs but its DONE is torn. run_once must return
// the write error and keep the key pending. The cut-off prefix must not mark key 1 done.
TEST_F(EffectJournalTest, DoneThatCannotBeWrittenReturnsTheErrorAndStaysPending) {
  const std::string before = "PENDING 0 7 net-dial\nDONE 0 7\n";
  const std::string pending = "PENDING 0 17 net-dial\n";
  write_file(before);
  // Room for the PENDING line and "DONE 0 1" of "DONE 0 17".
  const int failed = run_with_file_size_limit(before.size() + pending.size() + 8, [&]() -> int {
    auto j = EffectJournal::open(path_);
    if (!j) return 1;
    bool ran = false;
    auto out = (*j)->run_once({0, 17}, EffectKind::NetDial, [&]() -> IoResult<void> {
      ran = true;
      return {};
    });
    if (out.has_value()) return 2;
    if (!ran) return 3;
    if (!(*j)->is_pending({0, 17}) || (*j)->is_done({0, 17})) return 4;
    if ((*j)->is_done({0, 1})) return 5;
    return 0;
  });
  EXPECT_EQ(failed, 0);
  // The partial DONE bytes are gone from the file; only the whole PENDING line remains.
  EXPECT_EQ(read_file(), before + pending);
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->is_pending({0, 17}));
  EXPECT_FALSE(j->is_done({0, 17}));
  EXPECT_FALSE(j->is_done({0, 1}));
}

// The same op_id on two connections at once: the second call waits for the
// first run and answers from its outcome; the effect runs once.
TEST_F(EffectJournalTest, SameKeyWhileRunningWaitsAndAnswersFromItsOutcome) {
  struct Row {
    const char* name;
    bool first_fails;
  };
  const Row rows[] = {{"first run succeeds", false}, {"first run fails", true}};
  // Each row opens a new journal on the same file, which keeps the previous row's lines.
  // Incrementing op gives every row a key no earlier row touched.
  std::uint64_t op = 30;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto j = open();
    ASSERT_TRUE(j);
    const EffectKey key{0, ++op};
    std::atomic<int> calls{0};
    std::atomic<bool> second_ran{false};

    // The first body blocks until the second call is counted as waiting. second_ran also ends the
    // wait if the second call ran its own body instead, so the test fails on the call count rather
    // than hanging.
    std::thread first([&] {
      auto out = j->run_once(key, EffectKind::NetDial, [&]() -> IoResult<void> {
        ++calls;
        // Hold the run until the second call is inside run_once.
        EXPECT_TRUE(testing::eventually([&] { return j->waiting() == 1 || second_ran.load(); }));
        if (r.first_fails) return io_error(ErrorKind::Other, "dial refused");
        return {};
      });
      EXPECT_EQ(out.has_value(), !r.first_fails);
    });
    // The second call starts only after the first run has marked the key pending, so it always
    // finds the key in flight.
    ASSERT_TRUE(testing::eventually([&] { return j->is_pending(key); }));
    auto second = j->run_once(key, EffectKind::NetDial, [&]() -> IoResult<void> {
      ++calls;
      second_ran = true;
      return {};
    });
    first.join();

    // Exactly one body ran in both rows; the waiter never ran its own.
    EXPECT_EQ(calls.load(), 1);
    // A failed first run hands its error text to the waiter and leaves the key pending. A
    // successful one gives the waiter AlreadyApplied.
    if (r.first_fails) {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().text, "dial refused");
      EXPECT_TRUE(j->is_pending(key));
    } else {
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(*second, EffectOutcome::AlreadyApplied);
      EXPECT_TRUE(j->is_done(key));
    }
    // The waiter count returns to zero once both calls have finished.
    EXPECT_EQ(j->waiting(), 0u);
  }
}

// The journal's parent path is a regular file, so no folder can be created there and open must
// fail.
TEST_F(EffectJournalTest, UnwritableFolderFailsOpen) {
  write_file("");
  auto blocked = dir_ / "file-not-folder";
  std::ofstream(blocked) << "x";
  auto j = EffectJournal::open(blocked / "daemon-effects.log");
  EXPECT_FALSE(j.has_value());
}

// A FIFO (or any non-regular file) where the journal belongs is refused
// with its name; opening it must not wait for a writer or a reader.
TEST_F(EffectJournalTest, NonRegularFileIsRefusedWithoutBlocking) {
  fs::create_directories(path_.parent_path());
  // A FIFO stands where the journal's regular file belongs.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // The promise is shared with the detached thread so it stays alive even if the test returns
  // first.
  auto opened = std::make_shared<std::promise<IoResult<std::shared_ptr<EffectJournal>>>>();
  auto result = opened->get_future();
  // On its own thread, so that a blocking open fails the test instead of
  // hanging it (the thread is then left behind).
  std::thread([opened, path = path_] { opened->set_value(EffectJournal::open(path)); }).detach();
  // A bounded wait: if open blocks on the FIFO, the test fails here after 20 seconds.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "open blocked on a FIFO";
  auto j = result.get();
  ASSERT_FALSE(j.has_value());
  EXPECT_NE(j.error().text.find(path_.string()), std::string::npos) << j.error().text;
  EXPECT_NE(j.error().text.find("not a regular file"), std::string::npos) << j.error().text;
}

// A broker killed while a durable effect runs: the next open sees the key
// pending, runs it once more, and never again after it completed.
TEST_F(EffectJournalTest, KilledBetweenPendingAndDone) {
  // Creates the folder and the file before the fork, so the child only opens them.
  open();  // creates the folder and file
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens its own journal, and its body kills the process. The PENDING line is written
  // but the DONE never is. _exit(3) is only reached if the kill did not happen.
  if (child == 0) {
    auto j = EffectJournal::open(path_);
    if (!j) ::_exit(2);
    (void)(*j)->run_once({0, 42}, EffectKind::NetDial, []() -> IoResult<void> {
      ::raise(SIGKILL);
      return {};
    });
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  // Exactly the PENDING line survived the crash.
  EXPECT_EQ(read_file(), "PENDING 0 42 net-dial\n");

  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->is_pending({0, 42}));
  EXPECT_FALSE(j->is_done({0, 42}));
  int calls = 0;
  // Recovery runs the effect once more, as for any pending key.
  EXPECT_EQ(run_counting(*j, {0, 42}, EffectKind::NetDial, calls), EffectOutcome::Ran);
  EXPECT_EQ(calls, 1);
  j.reset();

  auto after = open();
  ASSERT_TRUE(after);
  EXPECT_EQ(run_counting(*after, {0, 42}, EffectKind::NetDial, calls), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(calls, 1);
  // Two PENDING lines, one per process that ran the effect, and a single DONE.
  EXPECT_EQ(read_file(), "PENDING 0 42 net-dial\nPENDING 0 42 net-dial\nDONE 0 42\n");
}

// effects_log_path is QEL_HOME joined with "daemon-effects.log"; EnvGuard sets the variable for
// this test.
TEST(EffectsLogPathTest, UnderQelHome) {
  testing::EnvGuard home("QEL_HOME", "/tmp/qel-home-x");
  EXPECT_EQ(broker::effects_log_path(), std::filesystem::path("/tmp/qel-home-x/daemon-effects.log"));
}

}  // namespace
}  // namespace qel
