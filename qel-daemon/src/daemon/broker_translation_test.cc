// Sessions spawned with a translation program, over a real socket with real
// children: endpoint events become key strokes, direct input waits behind an
// event's keys, a silent program is given up, a missing one leaves the
// session on raw input, and the program is reaped when its session ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/broker.h"
#include "daemon/testing/broker_harness.h"
#include "daemon/testing/process_util.h"
#include "daemon/translation.h"
#include "proto/testing/env.h"
#include "store/peeraddrs.h"

namespace qel {
namespace {

using testing::b64;
using testing::BrokerTest;
using testing::eventually;
using testing::RawClient;

using testing::reaped;
using testing::read_file;

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A child that echoes nothing itself and copies each input line to output.
Json spawn_cat(const std::string& endpoint, std::optional<std::string> translation_binary) {
  Json req{{"program", "/bin/sh"}, {"args", {"-c", "stty -echo; echo ready; exec cat"}},
           {"rows", 24},           {"cols", 80},
           {"endpoint", endpoint}};
  if (translation_binary) req["translation_binary"] = *translation_binary;
  return req;
}

class BrokerTranslationTest : public BrokerTest {
 protected:
  // A fixture program: logs every line it is told to "<script>.log", runs
  // `on_event` for an event line (with $env holding the event text) and
  // `on_input` for an input line (with $n counting them).
  std::string program(const std::string& name, const std::string& on_event, const std::string& on_input = ":") {
    auto path = root_ / name;
    std::ofstream(path) << "#!/bin/sh\n"
                           "n=0\n"
                           "while IFS= read -r line; do\n"
                           "  printf '%s\\n' \"$line\" >> \"$0.log\"\n"
                           "  case \"$line\" in\n"
                           "    *'\"type\":\"event\"'*)\n"
                           "      env=${line#*'\"envelope\":\"'}; env=${env%%'\"'*}\n"
                        << "      " << on_event << "\n"
                        << "      ;;\n"
                           "    *'\"type\":\"input\"'*)\n"
                           "      n=$((n+1))\n"
                        << "      " << on_input << "\n"
                        << "      ;;\n"
                           "  esac\n"
                           "done\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  std::uint64_t spawn(RawClient& c, const std::string& endpoint, std::optional<std::string> binary) {
    c.send("spawn", spawn_cat(endpoint, std::move(binary)));
    auto env = c.expect("spawned");
    EXPECT_EQ(env.kind, "spawned") << env.payload.dump();
    EXPECT_TRUE(c.wait_output("ready\r\n"));
    return env.payload.value("session_id", std::uint64_t{0});
  }

  // Reads the session's link under the table lock without keeping it, so
  // the test never holds the program alive itself.
  template <class F>
  auto with_link(Broker& b, std::uint64_t id, F&& f) {
    std::lock_guard lock(b.sessions()->mu);
    auto it = b.sessions()->entries.find(id);
    return f(it == b.sessions()->entries.end() ? nullptr : it->second.translation.get());
  }
  std::optional<pid_t> translator_pid(Broker& b, std::uint64_t id) {
    return with_link(b, id, [](const TranslationLink* l) {
      return l ? std::optional<pid_t>(l->translator->pid()) : std::nullopt;
    });
  }
  bool live(Broker& b, std::uint64_t id) {
    return with_link(b, id, [](const TranslationLink* l) { return l && l->live(); });
  }

  static void endpoint_input(RawClient& c, const std::string& endpoint, const std::string& text) {
    c.send("endpoint-input", Json{{"endpoint", endpoint}, {"data_b64", b64(text)}});
    EXPECT_EQ(c.expect("endpoint-injected").payload.dump(),
              Json({{"endpoint", endpoint}, {"delivered", true}}).dump());
  }
  static void input(RawClient& c, std::uint64_t id, const std::string& text, std::optional<std::uint64_t> op = {}) {
    Json p{{"session_id", id}, {"data_b64", b64(text)}, {"ack", true}};
    if (op) p["op_id"] = *op;
    c.send("input", p);
  }
  // The child's output from its first line after "ready".
  static std::string after_ready(const RawClient& c) {
    const std::string all = c.output_text();
    const auto at = all.find("ready\r\n");
    return at == std::string::npos ? all : all.substr(at + 7);
  }

  void kill_and_wait_exit(Broker& b, RawClient& c, std::uint64_t id) {
    c.send("kill", Json{{"session_id", id}});
    EXPECT_EQ(c.expect("exit").kind, "exit");
    EXPECT_TRUE(eventually([&] { return b.session_count() == 0; }));
  }
};

constexpr const char* kAnswerEvent =
    R"(printf '%s\n' "{\"text\":\"T:$env\"}" '{"key":"enter"}' '{"commit":true}')";

TEST_F(BrokerTranslationTest, EndpointEventsBecomeKeysAndTheProgramIsReapedWithItsSession) {
  const std::string prog = program("answer.sh", kAnswerEvent);
  auto broker = start();
  ASSERT_TRUE(broker);
  ::testing::internal::CaptureStderr();
  auto a = client();
  const auto id = spawn(a, "owl-t", prog);
  const auto pid = translator_pid(*broker, id);
  ASSERT_TRUE(pid.has_value());

  auto other = client();
  endpoint_input(other, "owl-t", "hello");
  ASSERT_TRUE(a.wait_output("T:hello\r\n"));
  endpoint_input(other, "owl-t", "again");  // the pump goes on after a commit
  ASSERT_TRUE(a.wait_output("T:again\r\n"));
  EXPECT_EQ(after_ready(a), "T:hello\r\nT:again\r\n");  // the event text itself never reaches the child
  EXPECT_TRUE(live(*broker, id));

  const std::string log = read_file(prog + ".log");
  const std::string init = Json({{"type", "init"}, {"endpoint_id", "owl-t"},
                                 {"node", peeraddrs::machine_name().value_or("")}})
                               .dump();
  EXPECT_EQ(log, init + "\n{\"type\":\"event\",\"envelope\":\"hello\"}\n{\"type\":\"event\",\"envelope\":\"again\"}\n");

  kill_and_wait_exit(*broker, a, id);
  EXPECT_TRUE(eventually([&] { return reaped(*pid); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ENDPOINT_INJECT:owl-t (5 bytes → translation binary)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("idle-direct"), std::string::npos) << err;
  EXPECT_EQ(err.find("TRANSLATION_"), std::string::npos) << err;
}

TEST_F(BrokerTranslationTest, DirectInputDuringAnEventFollowsItsKeys) {
  // The event is answered in two halves; the second, with the commit, only
  // once the third input line has come, so the first two inputs are surely
  // sent while the event is pending.
  const std::string prog = program(
      "gated.sh", R"(printf '%s\n' '{"text":"K1"}' '{"key":"enter"}')",
      R"(if [ $n -eq 3 ]; then printf '%s\n' '{"text":"K2"}' '{"key":"enter"}' '{"commit":true}'; fi)");
  auto broker = start();
  ASSERT_TRUE(broker);
  auto a = client();
  const auto id = spawn(a, "owl-g", prog);
  const auto pid = translator_pid(*broker, id);
  ASSERT_TRUE(pid.has_value());

  endpoint_input(a, "owl-g", "e");
  ASSERT_TRUE(a.wait_output("K1\r\n"));
  input(a, id, "D1\n", 5);
  EXPECT_EQ(a.expect("applied").payload.value("applied_now", false), true);
  input(a, id, "D1\n", 5);  // already applied: writes nothing, yet the program hears of it
  EXPECT_EQ(a.expect("applied").payload.value("applied_now", true), false);
  input(a, id, "D2\n");
  ASSERT_TRUE(a.wait_output("D2\r\n"));
  EXPECT_EQ(after_ready(a), "K1\r\nK2\r\nD1\r\nD2\r\n");
  EXPECT_EQ(count_of(read_file(prog + ".log"), "{\"type\":\"input\"}\n"), 3u);
  EXPECT_TRUE(live(*broker, id));

  // Committed: later input goes straight through.
  input(a, id, "D3\n");
  ASSERT_TRUE(a.wait_output("D3\r\n"));
  EXPECT_EQ(after_ready(a), "K1\r\nK2\r\nD1\r\nD2\r\nD3\r\n");

  kill_and_wait_exit(*broker, a, id);
  EXPECT_TRUE(eventually([&] { return reaped(*pid); }));
}

TEST_F(BrokerTranslationTest, ProgramThatNeverCommitsIsGivenUpAndInputGoesRaw) {
  testing::EnvGuard deadline("QEL_INJECT_COMMIT_DEADLINE_MS", "300");
  const std::string prog = program("silent.sh", R"(printf '%s\n' '{"text":"K1"}' '{"key":"enter"}')");
  auto broker = start();
  ASSERT_TRUE(broker);
  ::testing::internal::CaptureStderr();
  auto a = client();
  const auto id = spawn(a, "owl-s", prog);
  const auto pid = translator_pid(*broker, id);
  ASSERT_TRUE(pid.has_value());

  endpoint_input(a, "owl-s", "e");
  ASSERT_TRUE(a.wait_output("K1\r\n"));
  input(a, id, "D1\n");  // held until the event ends
  ASSERT_TRUE(a.wait_output("D1\r\n"));  // flushed at the deadline
  ASSERT_TRUE(eventually([&] { return !live(*broker, id); }));
  EXPECT_TRUE(eventually([&] { return reaped(*pid); }));

  // Given up: input and events go straight to the child.
  input(a, id, "D2\n");
  endpoint_input(a, "owl-s", "E2\n");
  ASSERT_TRUE(a.wait_output("E2\r\n"));
  EXPECT_EQ(after_ready(a), "K1\r\nD1\r\nD2\r\nE2\r\n");
  // No input line after the fault.
  EXPECT_EQ(count_of(read_file(prog + ".log"), "{\"type\":\"input\"}\n"), 1u);

  kill_and_wait_exit(*broker, a, id);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, "
                     "reverting to raw inject\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ENDPOINT_INJECT:owl-s (1 bytes → translation binary)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ENDPOINT_INJECT:owl-s (3 bytes, idle-direct — activity not yet gated)\n"), std::string::npos)
      << err;
}

TEST_F(BrokerTranslationTest, ProgramThatCannotStartLeavesTheSessionOnRawInput) {
  const std::string missing = (root_ / "no-such-program").string();
  auto broker = start();
  ASSERT_TRUE(broker);
  ::testing::internal::CaptureStderr();
  auto a = client();
  const auto id = spawn(a, "owl-m", missing);
  EXPECT_EQ(translator_pid(*broker, id), std::nullopt);
  input(a, id, "raw\n");
  endpoint_input(a, "owl-m", "ev\n");
  ASSERT_TRUE(a.wait_output("ev\r\n"));
  EXPECT_EQ(after_ready(a), "raw\r\nev\r\n");
  kill_and_wait_exit(*broker, a, id);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TRANSLATION_SPAWN_FAILED:" + missing + ": No such file or directory — degrading to raw inject\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ENDPOINT_INJECT:owl-m (3 bytes, idle-direct — activity not yet gated)\n"), std::string::npos)
      << err;
}

TEST_F(BrokerTranslationTest, SessionEndingDuringAnEventStillReapsTheProgram) {
  testing::EnvGuard deadline("QEL_INJECT_COMMIT_DEADLINE_MS", "300");
  const std::string prog = program("pending.sh", ":");  // never answers
  auto broker = start();
  ASSERT_TRUE(broker);
  ::testing::internal::CaptureStderr();
  auto a = client();
  const auto id = spawn(a, "owl-p", prog);
  const auto pid = translator_pid(*broker, id);
  ASSERT_TRUE(pid.has_value());
  endpoint_input(a, "owl-p", "e");
  kill_and_wait_exit(*broker, a, id);
  EXPECT_TRUE(eventually([&] { return reaped(*pid); }));
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qel
