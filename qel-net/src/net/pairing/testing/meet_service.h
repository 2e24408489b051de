// Test support: a seed holder's meet service on loopback. It listens under
// the rendezvous id of one chosen window, publishes itself in the same-host
// directory a joiner's endpoint is bound with, and answers each probe with a
// reply chosen by the test: the holder's address, raw bytes, or nothing.
// The real service belongs to the seed holder and is not part of this system.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/pairing/meet.h"
#include "net/pairing/rendezvous.h"
#include "quic/async.h"
#include "quic/endpoint.h"

namespace qel::pairing::testing {

class MeetService {
 public:
  // What one probe gets back, after the probe byte and the end of the stream.
  struct Reply {
    std::vector<std::uint8_t> bytes;  // written as they are, then the end
    bool silent = false;              // write nothing, hold the stream open
  };

  // The length word and the address JSON: what an honest service sends.
  static Reply address(const quic::EndpointAddr& holder) {
    auto text = quic::to_json(holder).dump();
    return Reply{frame(std::vector<std::uint8_t>(text.begin(), text.end())), false};
  }
  // The holder's address padded with JSON white space to exactly `len` bytes.
  static Reply padded_address(const quic::EndpointAddr& holder, std::size_t len) {
    auto text = quic::to_json(holder).dump();
    if (text.size() < len) text.append(len - text.size(), ' ');
    return Reply{frame(std::vector<std::uint8_t>(text.begin(), text.end())), false};
  }
  // A length word of `len` followed by `len` bytes of filler.
  static Reply length_only(std::uint32_t len) { return Reply{frame(std::vector<std::uint8_t>(len, ' ')), false}; }
  static Reply silence() { return Reply{{}, true}; }

  // Binds on `ex` under the id of (subnet, window) and starts serving.
  MeetService(asio::any_io_executor ex, quic::DirectoryConfig directory, std::string_view subnet,
              std::uint64_t window, Reply reply)
      : stats_(std::make_shared<Stats>()) {
    const auto key = meet::rendezvous_id(rendezvous::digest(subnet, window));
    quic::EndpointConfig cfg;
    cfg.secret = identity::secret_key_bytes(key);
    cfg.alpns = {std::string(MEET_ALPN)};
    cfg.directory = std::move(directory);
    auto ep = quic::Endpoint::bind(ex, std::move(cfg));
    if (!ep) fatal("meet service: bind failed: " + ep.error().text);
    ep_ = *ep;
    quic::spawn_detached(ex, serve(ep_, std::move(reply), stats_));
  }
  ~MeetService() { ep_.close(); }
  MeetService(const MeetService&) = delete;
  MeetService& operator=(const MeetService&) = delete;

  [[nodiscard]] const quic::EndpointId& id() const { return ep_.id(); }
  // Probes that reached the service (connection and probe byte read).
  [[nodiscard]] int probes() const { return stats_->probes.load(); }
  // Probe connections that have since closed, whoever closed them.
  [[nodiscard]] int closed() const { return stats_->closed.load(); }

 private:
  struct Stats {
    std::atomic<int> probes{0};
    std::atomic<int> closed{0};
  };

  static std::vector<std::uint8_t> frame(std::vector<std::uint8_t> body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  static quic::Task<void> answer(quic::Connection conn, Reply reply, std::shared_ptr<Stats> stats) {
    if (auto bi = co_await conn.accept_bi()) {
      std::vector<std::uint8_t> got;
      for (;;) {
        auto chunk = co_await bi->recv.read(16);
        if (!chunk || !*chunk) break;
        got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
      }
      if (got == std::vector<std::uint8_t>{meet::MEET_PROBE_BYTE}) ++stats->probes;
      if (!reply.silent) {
        if (co_await bi->send.write_all(reply.bytes)) (void)bi->send.finish();
      }
      // The joiner closes; until then the reply stays deliverable.
      co_await conn.closed();
    }
    ++stats->closed;
  }

  static quic::Task<void> serve(quic::Endpoint ep, Reply reply, std::shared_ptr<Stats> stats) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto conn = co_await ep.accept(std::string(MEET_ALPN));
      if (!conn) co_return;  // the endpoint closed
      quic::spawn_detached(ex, answer(std::move(*conn), reply, stats));
    }
  }

  std::shared_ptr<Stats> stats_;
  quic::Endpoint ep_;
};

}  // namespace qel::pairing::testing
