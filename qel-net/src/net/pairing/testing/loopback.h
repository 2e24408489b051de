// Test support: two QUIC endpoints on one runtime over loopback, one of
// them accepting the pairing ALPN, so tests can run the joiner against a
// seed holder of their own.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quic/async.h"
#include "quic/endpoint.h"

namespace qel::pairing::testing {

inline constexpr const char* kPairAlpn = "qel-core/pair/0";

class Loopback {
 public:
  Loopback() : holder_(bind({kPairAlpn})), joiner_(bind({})) {}
  ~Loopback() {
    holder_.close();
    joiner_.close();
  }

  quic::Runtime& rt() { return rt_; }
  const quic::Endpoint& holder() const { return holder_; }
  const quic::Endpoint& joiner() const { return joiner_; }

  // Both ends of one fresh connection: the joiner's and the holder's.
  quic::Task<std::pair<quic::Connection, quic::Connection>> connect() {
    auto out = co_await joiner_.connect(holder_.addr(), kPairAlpn);
    if (!out) ADD_FAILURE() << "connect: " << out.error().text;
    auto in = co_await holder_.accept(kPairAlpn);
    if (!in) ADD_FAILURE() << "accept: " << in.error().text;
    co_return std::pair{out ? *out : quic::Connection{}, in ? *in : quic::Connection{}};
  }

 private:
  quic::Endpoint bind(std::vector<std::string> alpns) {
    quic::EndpointConfig cfg;
    cfg.secret = quic::generate_secret();
    cfg.alpns = std::move(alpns);
    auto ep = quic::Endpoint::bind(rt_.executor(), cfg);
    if (!ep) ADD_FAILURE() << "bind: " << ep.error().text;
    return ep ? *ep : quic::Endpoint{};
  }

  quic::Runtime rt_;  // first: the endpoints live on it
  quic::Endpoint holder_;
  quic::Endpoint joiner_;
};

}  // namespace qel::pairing::testing
