// Test support: a seed holder listening for ceremony connections
// ("qel-core/pair/0") on loopback. Each accepted connection is served by the
// scripted seed holder (testing/seed_holder.h) with the next script of a
// list (the last one again once the list is used up), then held open until
// the joiner closes it. It keeps the log of every ceremony it served.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/pairing/meet.h"
#include "net/pairing/testing/seed_holder.h"
#include "proto/error.h"
#include "quic/async.h"
#include "quic/endpoint.h"

namespace qel::pairing::testing {

class HolderService {
 public:
  HolderService(asio::any_io_executor ex, std::optional<quic::DirectoryConfig> directory,
                std::vector<HolderScript> scripts)
      : state_(std::make_shared<State>()) {
    if (scripts.empty()) fatal("holder service: no script");
    state_->scripts = std::move(scripts);
    quic::EndpointConfig cfg;
    cfg.secret = quic::generate_secret();
    cfg.alpns = {std::string(PAIR_ALPN)};
    cfg.directory = std::move(directory);
    auto ep = quic::Endpoint::bind(ex, std::move(cfg));
    if (!ep) fatal("holder service: bind failed: " + ep.error().text);
    ep_ = *ep;
    quic::spawn_detached(ex, serve(ep_, state_));
  }
  ~HolderService() { ep_.close(); }
  HolderService(const HolderService&) = delete;
  HolderService& operator=(const HolderService&) = delete;

  [[nodiscard]] quic::EndpointAddr addr() const { return ep_.addr(); }
  [[nodiscard]] const quic::EndpointId& id() const { return ep_.id(); }
  // Ceremony connections accepted so far.
  [[nodiscard]] int connections() const { return state_->accepted.load(); }
  // The logs of the ceremonies that have ended, in the order they ended.
  [[nodiscard]] std::vector<HolderLog> logs() const {
    std::lock_guard lock(state_->mu);
    return state_->logs;
  }

 private:
  struct State {
    std::vector<HolderScript> scripts;  // fixed before serving starts
    std::atomic<int> accepted{0};
    mutable std::mutex mu;  // guards logs
    std::vector<HolderLog> logs;
  };

  static quic::Task<void> one(quic::Connection conn, quic::EndpointId own, HolderScript script,
                              std::shared_ptr<State> state) {
    auto log = co_await serve_one(conn, own, std::move(script));
    {
      std::lock_guard lock(state->mu);
      state->logs.push_back(std::move(log));
    }
    // The joiner reads the connection's address after the ceremony.
    (void)co_await conn.closed();
  }

  static quic::Task<void> serve(quic::Endpoint ep, std::shared_ptr<State> state) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto conn = co_await ep.accept(std::string(PAIR_ALPN));
      if (!conn) co_return;  // the endpoint closed
      const auto i = static_cast<std::size_t>(state->accepted++);
      const auto& script = state->scripts[std::min(i, state->scripts.size() - 1)];
      quic::spawn_detached(ex, one(std::move(*conn), ep.id(), script, state));
    }
  }

  std::shared_ptr<State> state_;
  quic::Endpoint ep_;
};

}  // namespace qel::pairing::testing
