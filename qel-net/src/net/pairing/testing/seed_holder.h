// Test support: a seed holder, the side of the pairing ceremony this system
// leaves to others, scripted so tests can make it misbehave. On an accepted
// "qel-core/pair/0" connection it takes one stream and answers Hello with
// Announce, Spake1 with Spake2 (SPAKE2 side B) and its tag, checks the
// Confirm, then sends Done and Seed with a roster snapshot. It records what
// the joiner sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "net/pairing/wire.h"
#include "quic/async.h"
#include "quic/endpoint.h"

namespace qel::pairing::testing {

// Where the holder may send something else in place of its answer.
enum class HolderStep {
  Hello,    // in place of Announce
  Spake1,   // in place of Spake2
  Confirm,  // in place of Done
  Done,     // in place of Seed (after Done true)
};

struct HolderScript {
  // The code the holder shows, by the step the joiner named in its Hello.
  std::function<std::string(std::uint64_t step)> code_for_step = [](std::uint64_t) { return std::string("482913"); };
  // Steps the holder accepts; another gets Abort 3. Empty: every step.
  std::set<std::uint64_t> accepted_steps;
  std::uint64_t announce = 0x5eed;
  TotpSeed seed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  std::uint64_t epoch = 7;
  std::optional<RosterSnapshot> roster;  // none: the Seed ends after the epoch
  // Sent in place of the normal answer at that step; the holder stops there.
  std::optional<std::pair<HolderStep, Bytes>> replace;
  bool wrong_tag = false;     // its Spake2 tag does not verify
  std::uint8_t done_byte = 1;  // 0: Done false (and no Seed)
  bool silent = false;        // reads the Hello, then never answers
};

struct HolderLog {
  std::optional<PairMsg::Hello> hello;
  bool got_spake1 = false;
  // The joiner's Confirm verified against the holder's key.
  std::optional<bool> confirm_ok;
  // An Abort the joiner sent, as (code, value).
  std::optional<std::pair<std::uint8_t, std::uint64_t>> joiner_abort;
  bool sent_seed = false;
  std::string error;  // what went wrong on the holder's side, if anything
};

// Serves one ceremony on `conn`, the holder's end of a connection made to
// the endpoint whose id is `own_id`.
quic::Task<HolderLog> serve_one(quic::Connection conn, quic::EndpointId own_id, HolderScript script);

// Runs two tasks side by side on the current executor; both results.
template <class A, class B>
quic::Task<std::pair<A, B>> run_both(quic::Task<A> a, quic::Task<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (ea) std::rethrow_exception(ea);
  if (eb) std::rethrow_exception(eb);
  co_return std::pair<A, B>{std::move(ra), std::move(rb)};
}

}  // namespace qel::pairing::testing
