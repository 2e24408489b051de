// The network host under an address-space limit (`ulimit -v`, as some hosts
// and services set): a peer's many one-byte streams must not end the
// process, which holds every session of the broker. The limit binds the
// whole process, so the scenario runs in a process of its own (a death
// test's child: the test program started again for this one test).
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/nethost.h"
#include "daemon/testing/net_harness.h"

namespace qel {
namespace {
// Named apart: a unity build compiles this file with the other host tests.
namespace address_space {

using testing::eventually;
using testing::make_host;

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

// The scenario, in the child: what went wrong, or "" when the host kept
// every stream and went on serving.
std::string scenario() {
  auto host = make_host();
  if (!host) return "build the host";
  std::vector<std::shared_ptr<NetHost>> peers;
  std::vector<std::pair<std::shared_ptr<NetHost>, std::uint64_t>> conns;
  for (std::size_t p = 0; p < kPeers; ++p) peers.push_back(make_host({.accept = false}));
  const std::size_t per_conn = quic::MAX_PEER_BIDI_STREAMS;
  for (std::size_t c = 0; c < kStreams / per_conn; ++c) {
    auto& peer = peers[c % kPeers];
    auto d = peer->dial(addr_of(*host));
    if (!d) return "dial: " + d.error().text;
    conns.emplace_back(peer, d->first);
  }
  if (!eventually([&] { return host->conn_count() == conns.size(); })) return "the connections were not adopted";

  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return "getrlimit";
  limit.rlim_cur = address_space_bytes() + kHeadroomBytes;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit";

  const std::vector<std::uint8_t> one{'x'};
  for (auto& [peer, conn] : conns) {
    for (std::size_t k = 0; k < per_conn; ++k) {
      auto s = peer->open_stream(conn);
      if (!s) return "open a stream: " + s.error().text;
      if (!peer->send(*s, one, false)) return "send a byte";
    }
  }
  // Every stream arrived and keeps its byte.
  std::ptrdiff_t kept = 0;
  const bool all_kept = eventually(
      [&] {
        auto infos = host->stream_infos();
        kept = std::count_if(infos.begin(), infos.end(), [](const NetStreamInfo& i) { return i.next_seq == 1; });
        return kept == static_cast<std::ptrdiff_t>(kStreams);
      },
      std::chrono::seconds(60));
  if (!all_kept) return fmt::format("{} of {} streams kept their byte", kept, kStreams);
  // And the host goes on serving: a loopback pair carries a line end to end.
  const auto [loop, id] = host->dial_loopback();
  auto local = host->open_stream(loop);
  if (!local) return "open a loopback stream: " + local.error().text;
  if (!host->send(*local, one, true)) return "send on the loopback stream";
  const bool carried = eventually([&] {
    for (const auto& i : host->stream_infos()) {
      if (i.stream_id == *local - 1) return i.finished && i.next_seq == 1;
    }
    return false;
  });
  return carried ? "" : "the loopback pair did not carry its byte";
}

TEST(NetHostAddressSpace, ManyOneByteStreamsUnderALimitLeaveTheHostServing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reserves far more address space than any limit leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ended by a signal (an abort) means the process, and every session with
  // it, was lost. The hosts are gone before the exit, which runs the
  // program's own clean-up as a test program's end does.
  EXPECT_EXIT(
      {
        const std::string fault = scenario();
        if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
        std::exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace address_space
}  // namespace
}  // namespace qel
