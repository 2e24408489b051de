// Network hosts for tests: a host on a loopback port with a fresh key, an
// acceptor that adopts every mesh connection a peer dials to it (accepting
// is the owner's job, not the host's), a broker bound with a host on a
// private socket, and a UDP socket that swallows every datagram.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/broker.h"
#include "daemon/nethost.h"
#include "daemon/nethost_state.h"
#include "daemon/seedproofx.h"
#include "daemon/testing/broker_harness.h"
#include "net/endpoint.h"
#include "net/pairing/testing/sntp_responder.h"

namespace qel::testing {

struct HostOptions {
  std::size_t backlog_cap = kDefaultBacklogCap;
  std::chrono::milliseconds op_bound = kDefaultOpBound;
  bool accept = true;  // adopt every mesh connection peers dial to it
  // With a provider the host's own dials run the seed proof, and the accept
  // fixture runs it in the acceptor role on every accepted connection: a
  // connection is adopted with the subnets the peer proved with the current
  // seed, and dropped when the proof gives none.
  MembershipProvider membership = nullptr;
  std::optional<MeshHooks> hooks = std::nullopt;  // the host's hooks, for both roles
  // Accepts connections and then never answers on them.
  bool stuck = false;
  // The host's other bounds (its backlog_cap is the one above).
  NetHostLimits limits = {};
};

inline MembershipProvider memberships(std::vector<SubnetMembership> list) {
  return std::make_shared<const std::function<std::vector<SubnetMembership>()>>([list] { return list; });
}

// An adoption the host refuses on purpose: it is closing, or it has no
// room for the connection.
inline bool refusal(const NetHostShared& shared, const IoError& e) {
  return shared.closed || e.text.starts_with("too many ");
}

// The acceptor side of one mesh connection.
inline quic::Task<void> prove_and_adopt(quic::Connection conn, NetHostSharedPtr shared, identity::PublicKey own_key,
                                        MembershipProvider membership, std::optional<MeshHooks> hooks,
                                        Json own_addr, std::chrono::milliseconds bound) {
  auto proven = co_await seedproofx::exchange(conn, std::move(own_key), SeedProofRole::Acceptor, (*membership)(),
                                              std::move(hooks), std::move(own_addr), bound);
  if (!proven) co_return;  // dropped; the exchange waited for its last frame to be acknowledged
  auto r = nethost::register_conn(shared, conn, std::move(*proven), ConnOrigin::Adopted);
  if (!r && !refusal(*shared, r.error())) ADD_FAILURE() << "adopt: " << r.error().text;
}

// Runs on the host's runtime until the endpoint closes.
inline quic::Task<void> adopt_every_mesh_conn(quic::Endpoint ep, NetHostSharedPtr shared, HostOptions o) {
  std::vector<quic::Connection> held;  // a stuck acceptor keeps them open, silent
  auto own_key = endpoint::public_key(ep);
  for (;;) {
    auto conn = co_await ep.accept(std::string(endpoint::MESH_ALPN));
    if (!conn) co_return;
    if (o.stuck) {
      held.push_back(*conn);
    } else if (o.membership) {
      quic::spawn_detached(shared->ex, prove_and_adopt(*conn, shared, own_key, o.membership, o.hooks,
                                                       quic::to_json(endpoint::local_addr(ep)), o.op_bound));
    } else {
      auto r = nethost::register_conn(shared, *conn, {}, ConnOrigin::Adopted);
      if (!r && !refusal(*shared, r.error())) ADD_FAILURE() << "adopt: " << r.error().text;
    }
  }
}

inline std::shared_ptr<NetHost> make_host(HostOptions o = {}) {
  NetHostConfig config(identity::generate_secret_key());
  config.limits = o.limits;
  config.limits.backlog_cap = o.backlog_cap;
  config.op_bound = o.op_bound;
  config.membership = o.membership;
  auto host = NetHost::build(std::move(config));
  if (!host) {
    ADD_FAILURE() << "build host: " << host.error().text;
    return nullptr;
  }
  (*host)->set_mesh_hooks(o.hooks);
  if (o.accept) {
    quic::spawn_detached((*host)->shared()->ex, adopt_every_mesh_conn((*host)->endpoint(), (*host)->shared(), o));
  }
  return *host;
}

// Closes every QUIC connection of the host, as a peer going away would.
inline void close_conns(NetHost& host) {
  host.runtime().block_on([](NetHostSharedPtr shared) -> quic::Task<void> {
    std::vector<quic::Connection> open;
    {
      std::lock_guard lock(shared->conns_mu);
      for (auto& [id, e] : shared->conns)
        if (e.connection) open.push_back(*e.connection);
    }
    for (auto& c : open) c.close(0, "test closes");
    co_return;
  }(host.shared()));
}

// A broker on its own socket name, served on a detached thread.
inline BrokerPtr start_broker(const std::string& name, const std::filesystem::path& journal,
                              std::shared_ptr<NetHost> host) {
  auto listener = transport::bind(name);
  if (!listener) {
    ADD_FAILURE() << listener.error().text;
    return nullptr;
  }
  auto broker = Broker::from_listener(std::move(*listener), journal, std::move(host), Broker::kDefaultRingCap);
  if (!broker) {
    ADD_FAILURE() << broker.error().text;
    return nullptr;
  }
  std::thread([b = *broker] { (void)Broker::serve(b); }).detach();
  return *broker;
}

// A bound UDP socket on 127.0.0.1 that never answers.
using pairing::testing::MuteUdp;

}  // namespace qel::testing
