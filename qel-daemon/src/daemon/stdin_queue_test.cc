/*
 * Tests how the queue depth is read from the environment, how a full queue drops chunks and raises
 * backpressure, that chunks reach a real pipe in order and are drained after the last holder, that
 * a failed write costs one chunk, and how the flag reaches an owl's info.json. StuckChild models a
 * child that stops reading: its first write parks the writer thread, so the single slot of a
 * depth-1 queue can be filled deterministically. Each test sets QEL_INPUT_QUEUE_DEPTH in a guard
 * because the depth is read at every start.
 */
#include "daemon/stdin_queue.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "daemon/testing/fake_publisher.h"
#include "proto/testing/env.h"
#include "proto/testing/scratch.h"
#include "platform/stream.h"
#include "store/perch.h"

namespace qel {
namespace {

// QEL_INPUT_QUEUE_DEPTH set (or unset, for nullptr) for one scope.
testing::EnvGuard depth_env(const char* value) {
  return testing::EnvGuard("QEL_INPUT_QUEUE_DEPTH", value ? std::optional<std::string>(value) : std::nullopt);
}

InputChunk to_chunk(std::span<const std::byte> bytes) {
  InputChunk out(bytes.size());
  // Copies the bytes out because the span passed to a write function is only borrowed for that
  // call.
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(InputQueueDepthTest, Table) {
  struct Row {
    const char* value;
    std::size_t want;
  };
  // "18446744073709551616" is one past the 64-bit maximum and overflows into the default, while
  // "18446744073709551615" expects SIZE_MAX, which matches only where size_t is 64 bits; "+" and
  // "-1" have no valid digits.
  const Row rows[] = {
      {nullptr, 4096}, {"0", 4096},  {"abc", 4096}, {" 64", 4096}, {"64 ", 4096},
      {"", 4096},      {"+", 4096},  {"-1", 4096},  {"18446744073709551616", 4096},
      {"64", 64},      {"+64", 64},  {"1", 1},      {"18446744073709551615", SIZE_MAX},
  };
  for (const auto& r : rows) {
    // Labels any failure with the value being tested, or "<unset>".
    SCOPED_TRACE(r.value ? r.value : "<unset>");
    auto env = depth_env(r.value);
    EXPECT_EQ(broker::input_queue_depth(), r.want);
  }
}

// A child whose first write blocks until released; later writes are recorded.
// Shared with the detached writer thread, which may outlive the test body.
class StuckChild : public std::enable_shared_from_this<StuckChild> {
 public:
  ChildInput input() {
    // shared_from_this requires the StuckChild to be owned by a shared_ptr already, which is why
    // the tests create it with make_shared.
    return [self = shared_from_this()](std::span<const std::byte> bytes) {
      std::unique_lock lock(self->mu_);
      self->written_.push_back(to_chunk(bytes));
      self->cv_.notify_all();
      // The chunk is recorded before the wait, so wait_for_writes sees it while the writer is
      // still parked; once released_ is set it is never cleared, so later writes pass straight
      // through.
      self->cv_.wait(lock, [&] { return self->released_; });
      return true;
    };
  }
  void wait_for_writes(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return written_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<InputChunk> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<InputChunk> written_;
};

TEST(StdinQueueTest, FullQueueDropsAndPublishesBackpressureOncePerChange) {
  auto env = depth_env("1");
  testing::FakePublisher pub;
  auto holder = std::make_shared<StuckChild>();
  StuckChild& child = *holder;
  auto q = StdinQueue::start_with(child.input(), "owl-a", pub);
  EXPECT_EQ(q->depth(), 1u);

  EXPECT_TRUE(q->push({'a'}));
  // Once the writer holds "a" it has taken it out of the channel, leaving the one slot free for
  // "b".
  child.wait_for_writes(1);           // the writer holds "a" and is blocked
  EXPECT_TRUE(q->push({'b'}));        // fills the queue
  EXPECT_FALSE(q->push({'c'}));       // dropped
  EXPECT_FALSE(q->push({'d'}));       // dropped, no second publication
  EXPECT_TRUE(q->backpressure());
  EXPECT_EQ(pub.take(), std::vector<std::string>{"owl-a input_backpressure=true"});

  child.release();
  child.wait_for_writes(2);
  // The queue has room again once "b" was taken.
  bool taken = false;
  for (int i = 0; i < 1000 && !taken; ++i) {
    // Retried because a push that still finds the queue full fails and re-raises the flag before
    // room appears.
    taken = q->push({'e'});
    if (!taken) std::this_thread::yield();
  }
  ASSERT_TRUE(taken);
  EXPECT_FALSE(q->backpressure());
  auto log = pub.take();
  // Drops on the way to room again re-raise it; the last change is the clear.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "owl-a input_backpressure=false");

  child.wait_for_writes(3);
  auto written = child.written();
  // The order a, b, e shows that the dropped "c" and "d" never reached the child.
  EXPECT_EQ(written[0], InputChunk{'a'});
  EXPECT_EQ(written[1], InputChunk{'b'});
  EXPECT_EQ(written[2], InputChunk{'e'});
}

TEST(StdinQueueTest, EmptyEndpointNeverPublishes) {
  auto env = depth_env("1");
  testing::FakePublisher pub;
  auto holder = std::make_shared<StuckChild>();
  StuckChild& child = *holder;
  auto q = StdinQueue::start_with(child.input(), "", pub);
  EXPECT_TRUE(q->push({'a'}));
  child.wait_for_writes(1);
  EXPECT_TRUE(q->push({'b'}));
  EXPECT_FALSE(q->push({'c'}));
  // With an empty endpoint the flag is still kept locally; only its publication is skipped.
  EXPECT_TRUE(q->backpressure());
  child.release();
  EXPECT_TRUE(pub.take().empty());
}

TEST(StdinQueueTest, ChunksReachThePipeInOrderAndTheWriterDrainsAfterTheLastHolder) {
  auto env = depth_env(nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::Fd read_end(fds[0]);
  // Shared so that the pipe's write side closes only when both this reference and the writer's
  // function are gone.
  auto write_end = std::make_shared<platform::Fd>(fds[1]);
  testing::FakePublisher pub;
  auto q = StdinQueue::start_with(
      [write_end](std::span<const std::byte> bytes) {
        return platform::write_all(write_end->get(), bytes).has_value();
      },
      "owl-b", pub);
  // Unset variable, so the default depth applies; 100 chunks fit well within it, so no push can
  // drop.
  EXPECT_EQ(q->depth(), 4096u);
  std::string want;
  for (int i = 0; i < 100; ++i) {
    std::string piece = std::to_string(i) + ",";
    want += piece;
    ASSERT_TRUE(q->push(InputChunk(piece.begin(), piece.end())));
  }
  q.reset();  // writer drains, ends, and lets go of the pipe
  // After this the read loop can see end of file only once the writer's copy is gone too, meaning
  // the writer has drained and ended.
  write_end.reset();
  std::string got;
  std::byte buf[256];
  for (;;) {
    auto n = platform::read_some(read_end.get(), buf);
    ASSERT_TRUE(n.has_value());
    // A zero-byte read is end of file.
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, want);
  // The queue never filled, so nothing was published.
  EXPECT_TRUE(pub.take().empty());
}

TEST(StdinQueueTest, FailedWriteLosesOnlyThatChunk) {
  auto env = depth_env(nullptr);
  // Shared with the detached writer thread, which may outlive this scope.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<InputChunk> chunks;
  };
  auto seen = std::make_shared<Seen>();
  {
    auto q = StdinQueue::start_with(
        [seen](std::span<const std::byte> bytes) {
          std::size_t count;
          {
            std::lock_guard lock(seen->mu);
            seen->chunks.push_back(to_chunk(bytes));
            count = seen->chunks.size();
          }
          seen->cv.notify_all();
          // The second call is chunk '2', the only write reported as failed.
          return count != 2;  // the second write fails
        },
        "");
    EXPECT_TRUE(q->push({'1'}));
    EXPECT_TRUE(q->push({'2'}));
    EXPECT_TRUE(q->push({'3'}));
    EXPECT_TRUE(q->push({'\x04'}));
  }
  std::unique_lock lock(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen->chunks.size() == 4; }));
  // '3' at index 2 shows the writer carried on past the failed write without skipping or repeating
  // a chunk.
  EXPECT_EQ(seen->chunks[2], InputChunk{'3'});
}

// The real publication target: info.json of the endpoint's owl gains and
// loses input_backpressure; an owl without info.json gets no file.
TEST(StdinQueueTest, BackpressureReachesTheOwlsInfoJson) {
  namespace fs = std::filesystem;
  const testing::ScratchDir scratch("qel-stdin");
  const fs::path& home = scratch.path();
  testing::EnvGuard env("QEL_HOME", home.string());
  // The second variable is added to the same guard, so both are restored together.
  env.set("QEL_INPUT_QUEUE_DEPTH", "1");

  const fs::path owl = perch::owl_dir("owl-c");
  fs::create_directories(owl);
  // The closing brace is left off so the expected texts can append a field before it.
  const std::string base = R"({"id":"owl-c","started":"t","pid":1,"session_id":"s","state":"running")";
  std::ofstream(owl / "info.json") << base << "}";
  auto read_info = [&] {
    std::ifstream in(owl / "info.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The "bare" owl has a directory but no info.json.
  fs::create_directories(perch::owl_dir("bare"));

  auto holder = std::make_shared<StuckChild>();
  auto bare_child = std::make_shared<StuckChild>();
  // No publisher is passed, so the real owl_files publisher writes into QEL_HOME.
  auto q = StdinQueue::start_with(holder->input(), "owl-c");
  auto q_bare = StdinQueue::start_with(bare_child->input(), "bare");
  EXPECT_TRUE(q->push({'a'}));
  EXPECT_TRUE(q_bare->push({'a'}));
  holder->wait_for_writes(1);
  bare_child->wait_for_writes(1);
  EXPECT_TRUE(q->push({'b'}));
  EXPECT_FALSE(q->push({'c'}));
  EXPECT_TRUE(q_bare->push({'b'}));
  EXPECT_FALSE(q_bare->push({'c'}));
  // The key is appended after the existing fields.
  EXPECT_EQ(read_info(), base + R"(,"input_backpressure":true})");
  EXPECT_FALSE(fs::exists(perch::owl_dir("bare") / "info.json"));
  bare_child->release();

  holder->release();
  bool taken = false;
  // Up to 10000 tries one millisecond apart, about ten seconds before giving up.
  for (int i = 0; i < 10000 && !taken; ++i) {
    taken = q->push({'d'});
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(taken);
  // Clearing the flag removes the key, returning the file to its original text.
  EXPECT_EQ(read_info(), base + "}");

}

}  // namespace
}  // namespace qel
