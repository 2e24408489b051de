// The network host under an address-space limit (`ulimit -v`, as some hosts
// and services set): a peer's many one-byte streams must not end the
// process, which holds every session of the broker. The limit binds the
// whole process, so the scenario runs in a child of its own: the test
// program started again for that one test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/nethost.h"
#include "daemon/testing/net_harness.h"

extern char** environ;

namespace qel {
namespace {
// Named apart: a unity build compiles this file with the other host tests.
namespace address_space {

using testing::eventually;
using testing::make_host;

constexpr const char* kScenarioEnv = "QEL_TEST_ADDRESS_SPACE_SCENARIO";
// Streams the peers open, 100 on each connection (the transport's limit).
constexpr std::size_t kStreams = 2000;
constexpr std::size_t kPeers = 3;  // the host adopts at most 8 connections of one key
// Address space the limit leaves the process beyond what it holds before
// the streams come: room for their bookkeeping and small first blocks
// (8 MiB in all), not for a full block each (125 MiB).
constexpr std::size_t kHeadroomBytes = 96 * 1024 * 1024;

std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

quic::EndpointAddr addr_of(const NetHost& host) { return quic::endpoint_addr_from_json(host.endpoint_addr()).value(); }

TEST(NetHostAddressSpace, ManyOneByteStreamsUnderALimitLeaveTheHostServing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reserves far more address space than any limit leaves";
#else
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, "--gtest_filter=NetHostAddressSpace.Scenario", "--gtest_brief=1"};
  std::vector<std::string> env{std::string(kScenarioEnv) + "=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  // Its output is shown only when it fails.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n > 0) said.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(out[0]);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Ended by a signal (an abort) means the process, and every session with
  // it, was lost.
  ASSERT_TRUE(WIFEXITED(status)) << "the scenario's process ended by signal " << WTERMSIG(status) << ":\n" << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario failed:\n" << said;
#endif
}

// The scenario, run only in the child the test above starts.
TEST(NetHostAddressSpace, Scenario) {
  if (std::getenv(kScenarioEnv) == nullptr) GTEST_SKIP() << "run in a process of its own by the test above";
  auto host = make_host();
  ASSERT_TRUE(host);
  std::vector<std::shared_ptr<NetHost>> peers;
  std::vector<std::pair<std::shared_ptr<NetHost>, std::uint64_t>> conns;
  for (std::size_t p = 0; p < kPeers; ++p) peers.push_back(make_host({.accept = false}));
  const std::size_t per_conn = quic::MAX_PEER_BIDI_STREAMS;
  for (std::size_t c = 0; c < kStreams / per_conn; ++c) {
    auto& peer = peers[c % kPeers];
    auto d = peer->dial(addr_of(*host));
    ASSERT_TRUE(d.has_value()) << d.error().text;
    conns.emplace_back(peer, d->first);
  }
  ASSERT_TRUE(eventually([&] { return host->conn_count() == conns.size(); }));

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
  limit.rlim_cur = address_space_bytes() + kHeadroomBytes;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);

  const std::vector<std::uint8_t> one{'x'};
  for (auto& [peer, conn] : conns) {
    for (std::size_t k = 0; k < per_conn; ++k) {
      auto s = peer->open_stream(conn);
      ASSERT_TRUE(s.has_value()) << s.error().text;
      ASSERT_TRUE(peer->send(*s, one, false).has_value());
    }
  }
  // Every stream arrived and keeps its byte.
  ASSERT_TRUE(eventually(
      [&] {
        auto infos = host->stream_infos();
        return std::count_if(infos.begin(), infos.end(), [](const NetStreamInfo& i) { return i.next_seq == 1; }) ==
               static_cast<std::ptrdiff_t>(kStreams);
      },
      std::chrono::seconds(60)));
  // And the host goes on serving: a loopback pair carries a line end to end.
  const auto [loop, id] = host->dial_loopback();
  auto local = host->open_stream(loop);
  ASSERT_TRUE(local.has_value()) << local.error().text;
  ASSERT_TRUE(host->send(*local, one, true).has_value());
  ASSERT_TRUE(eventually([&] {
    for (const auto& i : host->stream_infos()) {
      if (i.stream_id == *local - 1) return i.finished && i.next_seq == 1;
    }
    return false;
  }));
}

}  // namespace address_space
}  // namespace
}  // namespace qel
