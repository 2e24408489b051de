// End-to-end: a brain can be replaced again and again while its child keeps
// running. Each successor resumes the session's output where its
// predecessor's snapshot left it (it must see the marker line its predecessor
// injected just before handing off), carries a fresh generation start value
// and a generation one above its predecessor's; one broker and one child live
// through all of it, and killing the child reaps the session.
//
// The broker runs in this process on a thread of its own, on a private socket
// name, with a private data folder. The child is `findstr .`: on this
// platform a stand-in from the build tree (fixtures/findstr.cc), found by the
// broker's ordinary PATH search. A run whose every repetition passed ends
// with one line on standard output saying what was proved.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "daemon/brain.h"
#include "daemon/broker.h"
#include "platform/local_socket.h"

namespace qel::handoff {
namespace {

using namespace std::chrono_literals;

constexpr int kConnectAttempts = 300;
constexpr auto kConnectPause = 10ms;
constexpr int kReapChecks = 200;
constexpr auto kReapPause = 10ms;
constexpr int kHandoffs = 12;

// Ends the test with a message; the harness reports it.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void panic(const std::string& message) { throw Panic(message); }

template <class T>
T expect(IoResult<T> r, std::string_view what) {
  if (!r) panic(fmt::format("{}: {}", what, r.error().text));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The process's private environment, set once before the first broker starts
// and never changed afterwards (brokers of earlier repetitions keep running).
std::filesystem::path g_private_home;

void use_private_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-handoff-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) panic("private data folder");
    g_private_home = tmpl;
    ::setenv("QEL_HOME", (g_private_home / "data").c_str(), 1);
    ::setenv("QEL_NTP_SERVER", "off", 1);
    const char* path = std::getenv("PATH");
    const std::string fixtures = QEL_FIXTURE_BIN;
    ::setenv("PATH", (path && *path ? fixtures + ":" + path : fixtures).c_str(), 1);
  });
}

// What a passing repetition proved, for the closing line.
struct Proven {
  int handoffs = 0;
  std::uint32_t child_pid = 0;
};
std::vector<Proven> g_proven;

// The closing line, in the user's words.
std::string passed_line(const std::vector<Proven>& runs) {
  const Proven& first = runs.front();
  if (runs.size() == 1) {
    return fmt::format(
        "handoff test passed: {} handoffs of the brain, no output chunk lost or repeated, the child (pid {}) kept "
        "running throughout",
        first.handoffs, first.child_pid);
  }
  return fmt::format(
      "handoff test passed {} times: each time {} handoffs of the brain, no output chunk lost or repeated, the "
      "child kept running throughout ({} children, the first pid {}, the last {})",
      runs.size(), first.handoffs, runs.size(), first.child_pid, runs.back().child_pid);
}

}  // namespace

std::atomic<std::uint32_t> SOCKET_SEQ{0};

std::string unique_socket_name() {
  return fmt::format("qel-daemon-b2-{}-{}.sock", static_cast<std::uint32_t>(::getpid()),
                     SOCKET_SEQ.fetch_add(1, std::memory_order_relaxed));
}

// Connecting is retried while the broker thread has not started accepting.
template <class Connect>
BrainClient connect_with_retries(Connect connect, const char* failure) {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (auto brain = connect()) return std::move(*brain);
    std::this_thread::sleep_for(kConnectPause);
  }
  panic(failure);
}

BrainClient cold_start_brain(const std::string& name, std::uint64_t gen_start) {
  return connect_with_retries([&] { return BrainClient::cold_start(name, gen_start); },
                              "brain cold-start could not connect");
}

BrainClient handoff_brain(const std::string& name, const HandoffSnapshot& snap, std::uint64_t gen_start) {
  return connect_with_retries([&] { return BrainClient::handoff(name, snap, gen_start); },
                              "brain handoff could not connect");
}

SpawnReq findstr_spawn_spec() {
  SpawnReq req;
  req.program = "findstr";
  req.args = {"."};
  req.rows = 24;
  req.cols = 80;
  return req;
}

void serve_broker(std::shared_ptr<Broker> broker) { (void)Broker::serve(broker); }

// The broker and its listener live until the process exits; the socket file
// goes with the repetition that bound it, so repetitions leave nothing behind.
struct SocketFileRemover {
  std::string name;
  ~SocketFileRemover() {
    if (auto path = platform::local_socket_path(name)) ::unlink(path->c_str());
  }
};

void brain_restart_body() {
  use_private_environment();
  const std::string name = unique_socket_name();
  std::shared_ptr<Broker> broker = expect(Broker::bind(name), "bind broker");
  const SocketFileRemover remove_socket{name};
  std::thread(serve_broker, broker).detach();

  std::uint64_t now = 1'000'000;
  std::optional<BrainClient> brain = cold_start_brain(name, now);
  const std::uint64_t session = expect(brain->spawn_session(findstr_spawn_spec()), "spawn session");
  const std::optional<std::uint32_t> pid = broker->session_pid(session);
  ASSERT_TRUE(pid.has_value()) << "the session's child has a pid";
  ASSERT_EQ(brain->generation(), 0u);
  std::vector<std::uint64_t> gen_starts{brain->gen_start()};
  std::vector<std::uint64_t> generations{brain->generation()};
  expect(brain->input("MARKER_1_DONE\r"), "inject first marker");
  HandoffSnapshot last = brain->snapshot();
  brain.reset();

  // Output read by every generation; a successor must find in it the marker
  // its predecessor injected just before handing off, which it can only get
  // by the broker replaying from the snapshot's position.
  brain::Bytes transcript;
  for (int i = 1; i <= kHandoffs; ++i) {
    now += 1;
    brain = handoff_brain(name, last, now);
    ASSERT_EQ(brain->gen_start(), now) << "gen_start must be now(), not rehydrated";
    ASSERT_NE(brain->gen_start(), last.gen_start) << "gen_start must not carry the prior generation's stale value";
    ASSERT_EQ(brain->generation(), last.generation + 1) << "generation increments";
    gen_starts.push_back(brain->gen_start());
    generations.push_back(brain->generation());
    ASSERT_EQ(broker->session_count(), 1u) << "exactly one session across restarts";
    ASSERT_EQ(broker->session_pid(session), pid) << "child pid stable across restart";

    const std::string marker = fmt::format("MARKER_{}_DONE", i);
    if (auto r = brain->read_until_output(marker, transcript); !r) {
      panic(fmt::format("gapless resume must replay {}: {}", marker, r.error().text));
    }
    if (i < kHandoffs) {
      expect(brain->input(fmt::format("MARKER_{}_DONE\r", i + 1)), "inject next marker");
    }
    last = brain->snapshot();
    brain.reset();
  }

  for (std::size_t p = 1; p < gen_starts.size(); ++p) {
    if (!(gen_starts[p - 1] < gen_starts[p])) {
      panic(fmt::format("gen_start must advance each handoff: {}", gen_starts));
    }
  }
  for (std::size_t p = 0; p < generations.size(); ++p) {
    ASSERT_EQ(generations[p], p) << fmt::format("generation counter contiguous: {}", generations);
  }

  now += 1;
  brain = handoff_brain(name, last, now);
  expect(brain->kill(), "kill session");
  std::optional<BrainEvent::Exit> exit;
  while (!exit) {
    BrainEvent ev = expect(brain->next_event(), "read until exit");
    if (auto* e = ev.get_if<BrainEvent::Exit>()) exit = *e;
  }
  ASSERT_EQ(exit->session_id, session);
  brain.reset();

  for (int check = 0; check < kReapChecks; ++check) {
    if (broker->session_count() == 0) {
      g_proven.push_back({kHandoffs, *pid});
      return;
    }
    std::this_thread::sleep_for(kReapPause);
  }
  panic("child exit must reap the session from the broker table");
  // The broker and its thread stay alive until the process exits.
}

}  // namespace qel::handoff

TEST(handoff, brain_restart_survives_gaplessly_with_fresh_gen_start) {
  try {
    qel::handoff::brain_restart_body();
  } catch (const qel::handoff::Panic& p) {
    FAIL() << p.what();
  }
}

// The harness entry: runs the one registered test and reports on standard
// output, after gtest's report a line saying what a fully passing run proved
// (one for all repetitions: a run with a failing one proved nothing whole).
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (!qel::handoff::g_private_home.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(qel::handoff::g_private_home, ec);
  }
  if (rc == 0 && !qel::handoff::g_proven.empty()) {
    std::fflush(stdout);
    fmt::print("{}\n", qel::handoff::passed_line(qel::handoff::g_proven));
  }
  return rc;
}
