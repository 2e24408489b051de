// The joiner's side of the pairing ceremony on one bidirectional stream of a
// "qel-core/pair/0" connection: Hello(subnet, step) -> Announce, Spake1 ->
// Spake2 + the seed holder's tag, Confirm (or Abort 6 when that tag does not
// hold) -> Done -> Seed with the roster snapshot, which goes into the
// caller's in-memory stores. Owns the order of messages and what each
// failure becomes. Does not own connecting, the time limit on an attempt, the
// retry, or saving the stores (the pair-join driver does those).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/pairing/rendezvous.h"
#include "net/pairing/wire.h"
#include "proto/identity.h"
#include "quic/async.h"
#include "quic/endpoint.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qel {

// After the Abort of a failed confirm, how long to wait for the seed holder
// to acknowledge it before the stream is dropped (dropping discards
// unacknowledged data).
inline constexpr std::chrono::milliseconds ABORT_LINGER{2'000};

enum class JoinerState {
  OpenStream,
  SendHello,
  AwaitAnnounce,
  SendSpake1,
  AwaitSpake2,
  SendConfirm,
  SendAbort,
  AwaitDone,
  AwaitSeed,
  Finished,
};

[[nodiscard]] std::string_view joiner_state_name(JoinerState s);

struct CeremonyOptions {
  std::chrono::steady_clock::duration abort_linger = ABORT_LINGER;
  // Told each state as it is entered (diagnostics and tests).
  std::function<void(JoinerState)> on_state;
};

namespace wire {

// now / 30 - k, saturating at 0.
[[nodiscard]] constexpr std::uint64_t ceremony_step(std::uint64_t now, std::uint64_t k) {
  const std::uint64_t step = pairing::step_of(now).first;
  return step > k ? step - k : 0;
}

// The remote endpoint id as a key; Protocol "invalid remote id: {}".
[[nodiscard]] PairResult<identity::PublicKey> remote_key(const quic::Connection& conn);
[[nodiscard]] PairResult<identity::PublicKey> key_of_id(const quic::EndpointId& id);

// Runs one ceremony on a new stream of `conn` (a task on the connection's
// runtime). `now` is ceremony-clock seconds (ntp::ceremony_now), `k` the
// step back-off (0, or 1 for the retry against the previous step). The
// stores are changed only on success, after Done true and the Seed: the
// subnet is created (an existing one keeps its seed and epoch) and the
// snapshot merged; nothing is saved. Aborting the task (a time limit) at any
// point leaves both stores untouched. The references must outlive the task.
[[nodiscard]] quic::Task<PairResult<void>> join_ceremony(quic::Connection conn, identity::PublicKey own_key,
                                                         std::string subnet, std::string code,
                                                         SubnetStore& subnets, RosterStore& roster,
                                                         std::uint64_t now, std::uint64_t k,
                                                         std::optional<Intro> intro, CeremonyOptions options = {});

}  // namespace wire
}  // namespace qel
