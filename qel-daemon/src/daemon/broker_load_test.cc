// Load on one broker: connections that spawn flooding sessions and kill them,
// and connections that subscribe, unsubscribe and vanish at random, all at
// once. Guards: no deadlock and no crash, every subscription's output seqs
// strictly increase with no repeats, and every killed session is reaped.
// QEL_LOAD_SECONDS sets the run time (default 6 s).
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/broker.h"
#include "daemon/testing/broker_harness.h"

namespace qel {
namespace {

using testing::BrokerTest;
using testing::RawClient;
using Steady = std::chrono::steady_clock;

constexpr int kConnections = 64;
constexpr int kSpawners = 16;  // the rest subscribe and churn

std::chrono::seconds load_duration() {
  const char* v = std::getenv("QEL_LOAD_SECONDS");
  if (v && *v) {
    int n = std::atoi(v);
    if (n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(6);
}

// Shared between the load threads: which sessions exist to subscribe to.
struct Pool {
  std::mutex mu;  // guards ids, all_ids
  std::vector<std::uint64_t> ids;      // live as far as the spawners know
  std::set<std::uint64_t> all_ids;     // every session ever spawned
  std::atomic<std::uint64_t> frames{0};
  std::atomic<int> failures{0};

  void fail(const std::string& why) {
    if (failures.fetch_add(1) < 5) ADD_FAILURE() << why;
  }
};

// One subscription's stream: strictly increasing seqs, no repeats.
struct SeqCheck {
  std::map<std::uint64_t, std::uint64_t> last;  // session -> last seq seen + 1

  bool accept(const Envelope& env, Pool& pool) {
    if (env.kind != "output") return true;
    auto sid = env.payload["session_id"].get<std::uint64_t>();
    auto seq = env.payload["seq"].get<std::uint64_t>();
    auto [it, fresh] = last.try_emplace(sid, 0);
    if (!fresh && seq < it->second) {
      pool.fail(fmt::format("session {}: seq {} after {}", sid, seq, it->second - 1));
      return false;
    }
    it->second = seq + 1;
    pool.frames.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

bool readable(const RawClient& c, int timeout_ms) {
  pollfd p{c.stream().fd(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Reads whatever arrives for about `ms`; false when the connection failed.
bool drain_for(RawClient& c, SeqCheck& check, Pool& pool, int ms,
               std::optional<std::uint64_t>* spawned = nullptr) {
  auto until = Steady::now() + std::chrono::milliseconds(ms);
  while (Steady::now() < until) {
    if (!readable(c, 20)) continue;
    auto env = c.recv();
    if (!env) return false;
    if (!check.accept(*env, pool)) return false;
    if (spawned && env->kind == "spawned") *spawned = env->payload["session_id"].get<std::uint64_t>();
  }
  return true;
}

void spawner(const std::string& name, Pool& pool, Steady::time_point deadline, unsigned seed) {
  std::mt19937 rng(seed);
  auto c = RawClient::connect(name);
  SeqCheck check;
  while (Steady::now() < deadline && pool.failures.load() == 0) {
    c.send("spawn", Json{{"program", "/bin/sh"},
                         {"args", {"-c", "while :; do echo flood-flood-flood-flood; done"}},
                         {"rows", 24},
                         {"cols", 80}});
    std::optional<std::uint64_t> id;
    // Output may come before "spawned".
    auto until = Steady::now() + std::chrono::seconds(30);  // generous: shared, loaded machines
    while (!id && Steady::now() < until) {
      if (!drain_for(c, check, pool, 20, &id)) return pool.fail("spawner connection failed");
    }
    if (!id) return pool.fail("no spawned reply");
    {
      std::lock_guard lock(pool.mu);
      pool.ids.push_back(*id);
      pool.all_ids.insert(*id);
    }
    if (!drain_for(c, check, pool, std::uniform_int_distribution<int>(50, 400)(rng))) {
      return pool.fail("spawner connection failed while reading");
    }
    {
      std::lock_guard lock(pool.mu);
      std::erase(pool.ids, *id);
    }
    c.send("kill", Json{{"session_id", *id}});
  }
}

void churner(const std::string& name, Pool& pool, Steady::time_point deadline, unsigned seed) {
  std::mt19937 rng(seed);
  static constexpr const char* kIntents[] = {"viewer", "viewer", "control", "take"};
  while (Steady::now() < deadline && pool.failures.load() == 0) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(pool.mu);
      if (!pool.ids.empty()) id = pool.ids[rng() % pool.ids.size()];
    }
    if (id == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // One subscription per connection, so each stream has one writer.
    auto c = RawClient::connect(name);
    SeqCheck check;
    Json sub{{"session_id", id},
             {"from_seq", rng() % 2 ? 0 : rng() % 5000},
             {"intent", kIntents[rng() % 4]}};
    if (rng() % 2) sub["by"] = fmt::format("churn-{}", rng() % 3);
    c.send("subscribe", sub);
    if (!drain_for(c, check, pool, std::uniform_int_distribution<int>(10, 300)(rng))) {
      return pool.fail("churner connection failed");
    }
    switch (rng() % 3) {
      case 0: break;  // vanish
      case 1:
        c.send("unsubscribe", Json{{"session_id", id}});
        (void)drain_for(c, check, pool, 20);
        break;
      case 2: c.send("sessions"); (void)drain_for(c, check, pool, 20); break;
    }
  }
}

TEST_F(BrokerTest, LoadNoDeadlockOrderedOutputAndReaping) {
  auto broker = start();
  ASSERT_TRUE(broker);
  Pool pool;
  const auto deadline = Steady::now() + load_duration();

  std::mutex done_mu;
  std::condition_variable done_cv;
  int done = 0;
  for (int i = 0; i < kConnections; ++i) {
    std::thread([&, i] {
      if (i < kSpawners) spawner(name_, pool, deadline, 1000 + i);
      else churner(name_, pool, deadline, 1000 + i);
      std::lock_guard lock(done_mu);
      ++done;
      done_cv.notify_all();
    }).detach();
  }
  {
    // Every load thread ends shortly after the deadline unless the broker
    // stopped answering.
    std::unique_lock lock(done_mu);
    bool finished = done_cv.wait_until(lock, deadline + std::chrono::seconds(30),
                                       [&] { return done == kConnections; });
    if (!finished) {
      ADD_FAILURE() << "load threads stuck: " << kConnections - done << " left";
      std::abort();  // they reference this frame
    }
  }
  EXPECT_EQ(pool.failures.load(), 0);
  EXPECT_GT(pool.frames.load(), 0u);

  // Kill whatever is left and wait for every session to be reaped.
  auto c = RawClient::connect(name_);
  std::set<std::uint64_t> all;
  {
    std::lock_guard lock(pool.mu);
    all = pool.all_ids;
  }
  // Also whatever a spawner gave up waiting for.
  c.send("sessions");
  const Envelope listed = c.expect("sessions-reply");
  for (const auto& info : listed.payload["sessions"]) {
    all.insert(info["session_id"].get<std::uint64_t>());
  }
  for (auto id : all) c.send("kill", Json{{"session_id", id}});
  EXPECT_TRUE(testing::eventually([&] { return broker->session_count() == 0; },
                                  std::chrono::seconds(30)))
      << broker->session_count() << " sessions left of " << all.size();
  c.send("sessions");
  auto reply = c.expect("sessions-reply");
  EXPECT_TRUE(reply.payload["sessions"].empty());
  RecordProperty("sessions", static_cast<int>(all.size()));
  RecordProperty("frames", static_cast<int>(pool.frames.load()));
  std::fprintf(stderr, "load: %zu sessions, %llu output frames\n", all.size(),
               static_cast<unsigned long long>(pool.frames.load()));
}

}  // namespace
}  // namespace qel
