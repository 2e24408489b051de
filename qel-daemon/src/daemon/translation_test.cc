#include "daemon/translation.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/testing/process_util.h"
#include "proto/testing/env.h"
#include "proto/testing/eventually.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // generous bound for things signalled by other threads or processes

// Stands in for the session's child: records every chunk the stdin queue's
// writer thread hands over. Shared, because that thread may outlive a test.
class RecordingChild {
 public:
  ChildInput writer(std::shared_ptr<RecordingChild> self) {
    return [self](std::span<const std::byte> bytes) {
      {
        std::lock_guard lock(self->mu_);
        auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        self->chunks_.emplace_back(p, p + bytes.size());
      }
      self->cv_.notify_all();
      return true;
    };
  }
  // Waits until the concatenated input is at least as long as `want`; gives it.
  std::string wait_total(const std::string& want) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return total_locked().size() >= want.size(); });
    return total_locked();
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  std::string total_locked() const {
    std::string s;
    for (const auto& c : chunks_) s += c;
    return s;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
};

std::span<const std::uint8_t> u8_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using testing::eventually;
using testing::reaped;
using testing::read_file;

class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("qel-xlate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    env_.set("QEL_HOME", dir_.string());
    env_.unset("QEL_INJECT_COMMIT_DEADLINE_MS");
    child_ = std::make_shared<RecordingChild>();
    queue_ = StdinQueue::start_with(child_->writer(child_), "");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }

  // A fixture program: a /bin/sh script in the test's folder.
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  std::shared_ptr<TranslationLink> start(const std::string& program) {
    return broker::start_translation("owl-7", queue_, program, "box");
  }

  testing::EnvGuard env_;  // restored when the test ends
  std::filesystem::path dir_;
  std::shared_ptr<RecordingChild> child_;
  std::shared_ptr<StdinQueue> queue_;
};

// Answers an event with one text, then the input line with keys, a delay,
// junk and a commit; records what it was told.
constexpr const char* kAnswerer = R"(
while IFS= read -r line; do
  case "$line" in
    *'"type":"init"'*) printf '%s\n' "$line" > "$0.init" ;;
    *'"type":"event"'*) printf '%s\n' "$line" >> "$0.events"; printf '%s\n' '{"text":"K1"}' ;;
    *'"type":"input"'*) printf '%s\n' '{"key":" Enter "}' '' '  not json  ' '{"delay_ms":1}' '{"key":"f1"}' \
                                      '{"text":"K2"}' '{"commit":true}' ;;
  esac
done
)";

TEST_F(TranslationTest, EventKeysThenCapturedInputInOrder) {
  const std::string program = script("answer.sh", kAnswerer);
  ::testing::internal::CaptureStderr();
  auto link = start(program);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->live());
  const pid_t pid = link->translator->pid();

  ASSERT_TRUE(link->events.send("evt-1"));
  ASSERT_EQ(child_->wait_total("K1"), "K1");
  // The event is pending: direct input is held back.
  EXPECT_TRUE(broker::capture_input(link.get(), u8_bytes("D1")));
  EXPECT_TRUE(broker::capture_input(link.get(), u8_bytes("D2")));
  ASSERT_TRUE(link->translator->send(ToBinary{ToBinary::Input{}}));
  EXPECT_EQ(child_->wait_total("K1\rK2D1D2"), "K1\rK2D1D2");
  EXPECT_EQ(child_->chunks(), (std::vector<std::string>{"K1", "\r", "K2", "D1D2"}));

  // Committed: the capture ends and later input goes straight through.
  ASSERT_TRUE(eventually([&] { return !link->capture->active(); }));
  EXPECT_FALSE(broker::capture_input(link.get(), u8_bytes("D3")));
  EXPECT_TRUE(link->live());

  EXPECT_EQ(read_file(program + ".init"), "{\"type\":\"init\",\"endpoint_id\":\"owl-7\",\"node\":\"box\"}\n");
  EXPECT_EQ(read_file(program + ".events"), "{\"type\":\"event\",\"envelope\":\"evt-1\"}\n");

  // Dropping the link (the session ends) shuts the program down and reaps it.
  link.reset();
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TRANSLATION_BIN_BAD_LINE: "), std::string::npos) << err;
  EXPECT_NE(err.find(": not json\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("TRANSLATION_FAULT"), std::string::npos) << err;
}

TEST_F(TranslationTest, NoCommitFaultsAfterFlushingCapturedInput) {
  env_.set("QEL_INJECT_COMMIT_DEADLINE_MS", "1000");
  const std::string program = script("silent.sh", R"(
while IFS= read -r line; do
  case "$line" in *'"type":"event"'*) printf '%s\n' '{"text":"K"}' ;; esac
done
)");
  ::testing::internal::CaptureStderr();
  auto link = start(program);
  ASSERT_TRUE(link);
  const pid_t pid = link->translator->pid();
  ASSERT_TRUE(link->events.send("evt"));
  ASSERT_EQ(child_->wait_total("K"), "K");
  EXPECT_TRUE(broker::capture_input(link.get(), u8_bytes("D")));

  ASSERT_TRUE(eventually([&] { return !link->live(); }));
  EXPECT_EQ(child_->wait_total("KD"), "KD");
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
  // The pump has ended: events are refused, input is no longer captured.
  EXPECT_TRUE(eventually([&] { return !link->events.send("late"); }));
  EXPECT_FALSE(broker::capture_input(link.get(), u8_bytes("R")));
  EXPECT_TRUE(queue_->push(translation::Bytes{'R'}));
  EXPECT_EQ(child_->wait_total("KDR"), "KDR");
  EXPECT_EQ(child_->chunks(), (std::vector<std::string>{"K", "D", "R"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, reverting to raw "
            "inject\n");
}

TEST_F(TranslationTest, DeadlineZeroWaitsForNoCommand) {
  env_.set("QEL_INJECT_COMMIT_DEADLINE_MS", "0");
  const std::string program = script("answer.sh", kAnswerer);
  ::testing::internal::CaptureStderr();
  auto link = start(program);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->events.send("evt"));
  ASSERT_TRUE(eventually([&] { return !link->live(); }));
  EXPECT_TRUE(eventually([&] { return reaped(link->translator->pid()); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"), std::string::npos) << err;
}

TEST_F(TranslationTest, ProgramThatExitsAtOnceFaultsAtTheNextEvent) {
  const std::string program = script("gone.sh", "exit 0\n");
  ::testing::internal::CaptureStderr();
  auto link = start(program);
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->live());  // until an event finds out
  ASSERT_TRUE(link->events.send("evt"));
  ASSERT_TRUE(eventually([&] { return !link->live(); }));
  EXPECT_TRUE(eventually([&] { return reaped(link->translator->pid()); }));
  EXPECT_FALSE(broker::capture_input(link.get(), u8_bytes("x")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Either its stdin is found closed or its output has ended; both give up.
  EXPECT_EQ(err.rfind("TRANSLATION_FAULT: ", 0), 0u) << err;
  EXPECT_TRUE(err.find("stdin write failed") != std::string::npos ||
              err.find("no {commit} within INJECT_COMMIT_DEADLINE") != std::string::npos)
      << err;
  EXPECT_TRUE(child_->chunks().empty());
}

TEST_F(TranslationTest, BadLinesAreReportedAndSkipped) {
  const std::string program = script("bad.sh", R"(
while IFS= read -r line; do
  case "$line" in *'"type":"event"'*)
    printf '%s\n' '{"delay_ms":-1}' 'hello' '{"key":"a","text":"b"}' '{"commit":false}' ;;
  esac
done
)");
  ::testing::internal::CaptureStderr();
  auto link = start(program);
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->events.send("evt"));
  EXPECT_EQ(child_->wait_total("a"), "a");
  ASSERT_TRUE(eventually([&] { return !link->capture->active(); }));
  EXPECT_TRUE(link->live());  // {"commit":false} commits
  link.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: "
                     "{\"delay_ms\":-1}\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(": hello\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("TRANSLATION_FAULT"), std::string::npos) << err;
}

TEST_F(TranslationTest, SpawnFailureLeavesTheSessionOnRawInput) {
  const std::string program = (dir_ / "no-such-program").string();
  ::testing::internal::CaptureStderr();
  auto link = start(program);
  EXPECT_EQ(link, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "TRANSLATION_SPAWN_FAILED:" + program + ": No such file or directory — degrading to raw inject\n");
  EXPECT_FALSE(broker::capture_input(link.get(), u8_bytes("raw")));
  EXPECT_TRUE(queue_->push(translation::Bytes{'r', 'a', 'w'}));
  EXPECT_EQ(child_->wait_total("raw"), "raw");
}

TEST_F(TranslationTest, ShutdownKillsAProgramThatOutlivesItsInput) {
  const std::string program = script("hang.sh", "cat >/dev/null\nexec sleep 30\n");
  auto t = Translator::spawn(program, std::make_shared<KeyCmdChannel>());
  ASSERT_TRUE(t);
  const pid_t pid = (*t)->pid();
  const auto before = std::chrono::steady_clock::now();
  (*t)->shutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - before, TRANSLATOR_EXIT_WAIT);
  EXPECT_TRUE(reaped(pid));
  // A second shutdown does nothing; a send after close succeeds, writing nothing.
  (*t)->shutdown();
  EXPECT_TRUE((*t)->send(ToBinary{ToBinary::Input{}}));
}

TEST_F(TranslationTest, ShutdownOfAProgramThatEndsWithItsInputReapsIt) {
  const std::string program = script("cat.sh", "exec cat >/dev/null\n");
  pid_t pid = 0;
  {
    auto t = Translator::spawn(program, std::make_shared<KeyCmdChannel>());
    ASSERT_TRUE(t);
    pid = (*t)->pid();
  }  // the last reference shuts it down
  EXPECT_TRUE(reaped(pid));
}

TEST_F(TranslationTest, ProgramThatNeverReadsCannotBlockASender) {
  env_.set("QEL_INJECT_COMMIT_DEADLINE_MS", "50");
  const std::string program = script("deaf.sh", "exec sleep 30\n");
  auto t = Translator::spawn(program, std::make_shared<KeyCmdChannel>());
  ASSERT_TRUE(t);
  ToBinary big{ToBinary::Event{std::string(1 << 20, 'x')}};
  auto r = (*t)->send(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  // Its input is closed now: later lines are not half-appended to the torn one.
  EXPECT_TRUE((*t)->send(ToBinary{ToBinary::Input{}}));
}

TEST(InjectCommitDeadline, ReadsTheVariableAsItStands) {
  struct Row {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds want;
  } rows[] = {
      {nullptr, 5000ms}, {"250", 250ms}, {"0", 0ms},     {"+7", 7ms},         {" 250", 5000ms},
      {"250 ", 5000ms},  {"-1", 5000ms}, {"1.5", 5000ms}, {"", 5000ms},       {"abc", 5000ms},
      {"18446744073709551616", 5000ms},
  };
  testing::EnvGuard env;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    if (r.value) {
      env.set("QEL_INJECT_COMMIT_DEADLINE_MS", r.value);
    } else {
      env.unset("QEL_INJECT_COMMIT_DEADLINE_MS");
    }
    EXPECT_EQ(broker::inject_commit_deadline(), r.want);
  }
  // The largest value is taken, saturated far beyond any use instead of overflowing the clock.
  env.set("QEL_INJECT_COMMIT_DEADLINE_MS", "18446744073709551615");
  EXPECT_GE(broker::inject_commit_deadline(), std::chrono::milliseconds(std::chrono::hours(24 * 365)));
}

TEST(InputCapture, BeginOfferTake) {
  InputCapture c;
  EXPECT_FALSE(c.offer(u8_bytes("x")));  // idle
  c.begin();
  EXPECT_TRUE(c.offer(u8_bytes("ab")));
  EXPECT_TRUE(c.offer(u8_bytes("c")));
  EXPECT_EQ(c.take_chunk(), (translation::Bytes{'a', 'b', 'c'}));
  EXPECT_TRUE(c.active());
  EXPECT_EQ(c.take_chunk(), std::nullopt);  // empty: the capture ends here
  EXPECT_FALSE(c.active());
  EXPECT_FALSE(c.offer(u8_bytes("y")));
  c.begin();
  EXPECT_EQ(c.take_chunk(), std::nullopt);  // begin starts empty
}

// The pump alone, fed key commands by the test (the program only swallows
// its input), so the order of commands and events is the test's.
class PumpTest : public TranslationTest {
 protected:
  void SetUp() override {
    TranslationTest::SetUp();
    program_ = script("swallow.sh", "while IFS= read -r line; do :; done\n");
    auto t = Translator::spawn(program_, std::make_shared<KeyCmdChannel>());
    ASSERT_TRUE(t);
    translator_ = *t;
    std::thread([q = queue_, t = translator_, c = capture_, f = faulted_, e = events_, k = keys_] {
      broker::translation_pump_thread(q, t, c, f, e, k);
    }).detach();
  }
  void TearDown() override {
    // The program goes before its script does.
    events_->close();
    EXPECT_TRUE(eventually([&] { return reaped(translator_->pid()); }));
    TranslationTest::TearDown();
  }
  void key(KeyCmd cmd) { ASSERT_EQ(keys_->try_send(std::move(cmd)), OfferResult::Accepted); }
  // An event whose handling has begun (stale commands drained, capture on).
  void begin_event(const std::string& text) {
    ASSERT_EQ(events_->try_send(text), OfferResult::Accepted);
    ASSERT_TRUE(eventually([&] { return capture_->active(); }));
  }

  std::string program_;
  std::shared_ptr<Translator> translator_;
  std::shared_ptr<InputCapture> capture_ = std::make_shared<InputCapture>();
  std::shared_ptr<std::atomic<bool>> faulted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EventChannel> events_ = std::make_shared<EventChannel>();
  std::shared_ptr<KeyCmdChannel> keys_ = std::make_shared<KeyCmdChannel>();
};

TEST_F(PumpTest, AppliesKeysTextAndDropsStaleCommands) {
  key(KeyCmd{KeyCmd::Text{"late"}});  // came after an earlier event's commit
  key(KeyCmd{KeyCmd::Commit{true}});
  begin_event("e1");
  key(KeyCmd{KeyCmd::Key{"CTRL+c"}});
  key(KeyCmd{KeyCmd::Key{"f1"}});  // no bytes, nothing pushed
  key(KeyCmd{KeyCmd::Text{"\xc3\xa9"}});
  key(KeyCmd{KeyCmd::Delay{1}});
  key(KeyCmd{KeyCmd::Key{"PgUp"}});
  key(KeyCmd{KeyCmd::Commit{false}});
  EXPECT_EQ(child_->wait_total("\x03\xc3\xa9\x1b[5~"), "\x03\xc3\xa9\x1b[5~");
  ASSERT_TRUE(eventually([&] { return !capture_->active(); }));
  EXPECT_EQ(child_->chunks(), (std::vector<std::string>{"\x03", "\xc3\xa9", "\x1b[5~"}));
  EXPECT_FALSE(faulted_->load());
}

TEST_F(PumpTest, DelayEndsAtTheDeadlineAndAWaitingCommitIsNotTaken) {
  env_.set("QEL_INJECT_COMMIT_DEADLINE_MS", "200");
  ::testing::internal::CaptureStderr();
  begin_event("e1");
  key(KeyCmd{KeyCmd::Delay{3'600'000}});
  key(KeyCmd{KeyCmd::Commit{true}});
  ASSERT_TRUE(eventually([&] { return faulted_->load(); }));
  EXPECT_TRUE(eventually([&] { return reaped(translator_->pid()); }));
  EXPECT_TRUE(eventually([&] { return events_->closed(); }));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no {commit} within INJECT_COMMIT_DEADLINE"),
            std::string::npos);
}

TEST_F(PumpTest, DirectInputDuringAnEventFollowsItsKeysInOrderWithNoneLost) {
  begin_event("e1");
  key(KeyCmd{KeyCmd::Text{"K"}});
  // A connection thread typing throughout the event and past its end, as the
  // input handler does: offered to the capture, else queued directly.
  std::atomic<int> sent{0};
  std::thread typist([&] {
    for (int i = 0; i < 400; ++i) {
      std::string s = fmt::format("<{}>", i);
      if (!capture_->offer(u8_bytes(s))) {
        (void)queue_->push(translation::Bytes(s.begin(), s.end()));
      }
      sent.store(i + 1);
    }
  });
  ASSERT_TRUE(eventually([&] { return sent.load() >= 100; }));
  key(KeyCmd{KeyCmd::Commit{true}});
  typist.join();
  std::string want = "K";
  for (int i = 0; i < 400; ++i) want += fmt::format("<{}>", i);
  EXPECT_EQ(child_->wait_total(want), want);
  EXPECT_EQ(child_->chunks().front(), "K");
  EXPECT_FALSE(faulted_->load());
}

TEST_F(PumpTest, DroppedLinkShutsTheProgramDown) {
  const pid_t pid = translator_->pid();
  events_->close();
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
}

}  // namespace
}  // namespace qel
