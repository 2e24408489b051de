/*
 * Joins a subnet as the pairing initiator: it reaches a responder either at a given address or by
 * repeated meet searches keyed to the current clock step, then runs the join ceremony under a time
 * limit. On success it records the responder's address, then saves the subnet store and the roster
 * store, in that order. A ceremony that fails confirmation is retried once, on a fresh connection
 * with k set to 1, because the code may belong to the step that just ended. PairJoinError turns
 * ceremony errors into user-facing kinds, each with a class name and a message. The internal
 * coroutines take their arguments by value, so nothing they hold across a suspension refers back
 * to the caller's arguments.
 */
#include "daemon/pairhost.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "daemon/machineid.h"
#include "net/endpoint.h"
#include "net/pairing/ceremony.h"
#include "proto/identity.h"
#include "store/peeraddrs.h"

namespace qel {

namespace {

// Pairs each error kind with its stable class string; kKinds holds one row for each kind listed
// here.
struct KindRow {
  PairJoinError::Kind kind;
  std::string_view class_name;
};
constexpr std::array<KindRow, 6> kKinds{{
    {PairJoinError::Kind::NoSeedHolder, "no-seed-holder"},
    {PairJoinError::Kind::WrongCode, "wrong-code"},
    {PairJoinError::Kind::RateLimited, "rate-limited"},
    {PairJoinError::Kind::UnknownSubnet, "unknown-subnet"},
    {PairJoinError::Kind::ClockSkew, "clock-skew"},
    {PairJoinError::Kind::Other, "other"},
}};

}  // namespace

// Scans the table linearly; a kind with no row is fatal rather than yielding an empty name.
std::string_view PairJoinError::class_name() const {
  for (const auto& row : kKinds) {
    if (row.kind == kind_) return row.class_name;
  }
  fatal("PairJoinError: kind without a class");
}

std::string PairJoinError::text() const {
  switch (kind_) {
    case Kind::NoSeedHolder: return fmt::format("no seed-holder found: {}", detail_);
    case Kind::WrongCode: return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      // With a retry hint of 30 this reads "rate-limited — retry in 30s"; without a hint the
      // responder is reported as busy.
      if (secs_) return fmt::format("rate-limited — retry in {}s", *secs_);
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet: return fmt::format("responder holds no subnet '{}'", detail_);
    case Kind::ClockSkew: return "TOTP step rejected — check this machine's clock";
    case Kind::Other: return detail_;
  }
  // Reached only when kind_ holds a value outside the enumerators handled above.
  return detail_;
}

// Io and Protocol both become Other with the error's text, or an empty string if it has none;
// StepRejected becomes ClockSkew, and ConfirmationFailed becomes WrongCode.
PairJoinError PairJoinError::from(const PairError& e) {
  using K = PairError::Kind;
  switch (e.kind()) {
    case K::Io:
    case K::Protocol: return other(e.text().value_or(""));
    case K::RateLimited: return rate_limited(e.retry_after_secs());
    case K::StepRejected: return clock_skew();
    case K::UnknownSubnet: return unknown_subnet(e.text().value_or(""));
    case K::ConfirmationFailed: return wrong_code();
  }
  // A kind not named in the switch falls back to the error's full description.
  return other(e.describe());
}

namespace pairhost {

namespace {

namespace meet = pairing::meet;

// Views the string's bytes without copying, so the span is valid only while the string lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

JoinOptions with_defaults(JoinOptions o) {
  if (!o.notice) o.notice = [](const std::string& line) { diag_line(line); };
  return o;
}

// Uses the caller's NTP cache when one is given, and otherwise the module-level ceremony clock.
quic::Task<std::uint64_t> read_clock(ntp::NtpCache* clock) {
  return clock ? clock->ceremony_now_async() : ntp::ceremony_now_async();
}

// The introduction of the Hello, only when both parts are known.
std::optional<Intro> make_intro() {
  auto label = peeraddrs::machine_name();
  auto id = machineid::machine_id();
  if (!label || !id) return std::nullopt;
  return Intro{std::move(*label), std::move(*id)};
}

// Used for the timeout message; a limit of 1500 ms gives "2".
std::string seconds_text(std::chrono::steady_clock::duration d) {
  // Whole seconds, rounded up: a limit of 60 s reads "60".
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count());
}

quic::Task<std::expected<quic::Connection, PairJoinError>> connect_by_value(quic::Endpoint ep, std::string subnet,
                                                                            std::optional<quic::EndpointAddr> to,
                                                                            JoinOptions o) {
  // A known address gets exactly one connect attempt with the pairing ALPN; a failure is reported
  // as NoSeedHolder and is not retried.
  if (to) {
    auto conn = co_await endpoint::connect(ep, std::move(*to), bytes_of(pairing::PAIR_ALPN));
    if (!conn) co_return std::unexpected(PairJoinError::no_seed_holder(conn.error().text()));
    co_return std::move(*conn);
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The step window is recomputed on each pass, so a search that crosses a step boundary meets
    // in the current step.
    const auto window = pairing::step_of(co_await read_clock(o.clock)).first;
    auto conn = co_await meet::meet(ep, subnet, window, o.meet);
    if (conn) co_return std::move(*conn);
    // Tested only after a failed meet, so the search may run a meet's
    // probe limit past the deadline.
    if (std::chrono::steady_clock::now() - start >= o.meet_deadline) {
      // The error carries the failure text from the last meet only.
      co_return std::unexpected(PairJoinError::no_seed_holder(conn.error().text()));
    }
    co_await quic::sleep_for(o.meet_retry_delay);
  }
}

using CeremonyResult = PairResult<void>;

// One attempt under the ceremony limit: nothing when the limit passed.
quic::Task<std::optional<CeremonyResult>> attempt(quic::Connection conn, const identity::PublicKey& own,
                                                  const std::string& subnet, const std::string& code,
                                                  SubnetStore& subnets, RosterStore& roster, std::uint64_t now,
                                                  std::uint64_t k, const std::optional<Intro>& intro,
                                                  std::chrono::steady_clock::duration limit) {
  // with_timeout gives an empty optional when the limit passes first; the connection is moved into
  // the ceremony.
  co_return co_await quic::with_timeout(
      limit, wire::join_ceremony(std::move(conn), own, subnet, code, subnets, roster, now, k, intro));
}

// g++ 12 pairs Asio's coroutine-frame allocator with the wrong delete in a
// coroutine this long and warns (-Wmismatched-new-delete); the frame is
// allocated and freed by the same awaitable_frame_base operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
quic::Task<JoinResult> join_by_value(quic::Endpoint ep, std::string subnet, std::string code,
                                     std::optional<quic::EndpointAddr> responder, JoinOptions o) {
  // Both stores are loaded before connecting and changed in memory by the ceremony; nothing
  // reaches disk until the saves at the end.
  auto subnets = SubnetStore::load();
  auto roster = RosterStore::load();
  const auto intro = make_intro();

  auto conn = co_await connect_by_value(ep, subnet, responder, o);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  const auto own = endpoint::public_key(ep);
  // The first attempt uses k = 0 and a fresh clock reading.
  auto first = co_await attempt(*conn, own, subnet, code, subnets, roster, co_await read_clock(o.clock), 0,
                                intro, o.ceremony_timeout);
  // A timed-out ceremony is not retried and is reported as, for example, "ceremony exceeded 60s".
  if (!first) {
    co_return std::unexpected(
        PairJoinError::other(fmt::format("ceremony exceeded {}s", seconds_text(o.ceremony_timeout))));
  }
  if (!*first) {
    // Only a failed confirmation earns a retry; every other ceremony error is mapped and returned
    // at once.
    if ((*first).error().kind() != PairError::Kind::ConfirmationFailed) {
      co_return std::unexpected(PairJoinError::from((*first).error()));
    }
    // The code may have been read in the step that has just ended.
    const auto first_failure = PairJoinError::wrong_code();
    *conn = quic::Connection();
    co_await quic::sleep_for(o.rotation_retry_delay);
    auto again = co_await connect_by_value(ep, subnet, responder, o);
    // Any failure in the second round, whether connecting, timing out or the ceremony itself,
    // reports the original wrong-code error.
    if (!again) co_return std::unexpected(first_failure);
    auto second = co_await attempt(*again, own, subnet, code, subnets, roster, co_await read_clock(o.clock),
                                   1, intro, o.ceremony_timeout);
    if (!second || !*second) co_return std::unexpected(first_failure);
    // Sent only when the retry in the following step succeeded.
    o.notice(std::string(ROTATED_NOTICE));
    // From here on, conn holds the second connection, so the address and roster entries describe
    // it.
    conn = std::move(again);
  }

  // Reads the clock again after the ceremony; this value is stored as last-seen.
  const auto now = co_await read_clock(o.clock);
  record_peer_addr(*conn, remote_id_hex(*conn), o.notice);
  upsert_responder_entry(roster, subnet, *conn, now);
  // The subnet store is saved first: if it fails, the roster is left unsaved, but a roster failure
  // comes after the subnets are already on disk.
  if (auto saved = subnets.save(); !saved) {
    co_return std::unexpected(PairJoinError::other(fmt::format("seed save: {}", saved.error().text())));
  }
  // Runs after the ceremony has updated the subnet store, so the joined subnet gets a self entry
  // too.
  upsert_self_entries(roster, subnets, identity::public_key_hex(own), now);
  if (auto saved = roster.save(); !saved) {
    co_return std::unexpected(PairJoinError::other(fmt::format("roster save: {}", saved.error().text())));
  }
  co_return fmt::format("joined subnet '{}'", subnet);
}
#pragma GCC diagnostic pop

}  // namespace

// Copies the options with defaults filled in before starting the by-value coroutine.
quic::Task<JoinResult> pair_join(const quic::Endpoint& ep, std::string subnet, std::string code,
                                 std::optional<quic::EndpointAddr> responder, JoinOptions options) {
  return join_by_value(ep, std::move(subnet), std::move(code), std::move(responder),
                       with_defaults(std::move(options)));
}

JoinResult run_pair_join(quic::Runtime& rt, const quic::Endpoint& ep, std::string subnet, std::string code,
                         std::optional<quic::EndpointAddr> responder, JoinOptions options) {
  // Held on the calling thread, never on a runtime's: a second join waits
  // here until the first has saved its stores.
  static std::mutex joins;
  std::lock_guard lock(joins);
  // block_on drives the join to completion while the lock is still held.
  return rt.block_on(pair_join(ep, std::move(subnet), std::move(code), std::move(responder), std::move(options)));
}

// Exposes only the connect step, with the same defaults as a full join.
quic::Task<std::expected<quic::Connection, PairJoinError>> connect_responder(
    const quic::Endpoint& ep, std::string subnet, std::optional<quic::EndpointAddr> responder, JoinOptions options) {
  return connect_by_value(ep, std::move(subnet), std::move(responder), with_defaults(std::move(options)));
}

std::string remote_id_hex(const quic::Connection& conn) {
  return identity::public_key_hex(endpoint::key_of(conn.remote_id()));
}

std::optional<json_record::Json> remote_addr_json(const quic::Connection& conn) {
  auto addr = endpoint::remote_addr(conn);
  // A connection with no known addresses yields nothing, so callers skip recording.
  if (addr.addrs.empty()) return std::nullopt;
  return quic::to_json(addr);
}

void record_peer_addr(const quic::Connection& conn, const std::string& hex,
                      const std::function<void(const std::string&)>& notice) {
  auto value = remote_addr_json(conn);
  // Recording failures are reported through notice as "PEER_ADDR_SEED_FAIL:<hex>: <text>" and
  // never fail the join.
  if (!value) return;
  if (auto done = peeraddrs::record(peeraddrs::path(), hex, std::move(*value)); !done) {
    notice(fmt::format("PEER_ADDR_SEED_FAIL:{}: {}", hex, done.error().text));
  }
}

// For a member with the same subnet and key, only its address is replaced and its other fields are
// kept; otherwise a new entry is added with empty strings, last-seen set to now, and 0 as the
// final field.
void upsert_responder_entry(RosterStore& roster, std::string_view subnet, const quic::Connection& conn,
                            std::uint64_t now) {
  const auto hex = remote_id_hex(conn);
  auto address = remote_addr_json(conn);
  // Without an address nothing is written, even for a responder not yet in the roster.
  if (!address) return;
  for (auto& m : roster.members) {
    if (m.subnet == subnet && m.pubkey_hex == hex) {
      m.address = std::move(*address);
      return;
    }
  }
  (void)roster.upsert(RosterEntry{hex, std::string(subnet), "", "", std::move(*address), std::to_string(now), 0});
}

// Writes one self row for each subnet in the store, with an empty label or id when unknown, no
// address, and the current epoch.
void upsert_self_entries(RosterStore& roster, const SubnetStore& subnets, const std::string& own_hex,
                         std::uint64_t now) {
  const auto label = peeraddrs::machine_name().value_or("");
  const auto id = machineid::machine_id().value_or("");
  const auto epoch = peeraddrs::read_epoch().epoch();
  const auto last_seen = std::to_string(now);
  for (const auto& record : subnets.subnets) {
    roster.set_member(record.name, own_hex, label, id, std::nullopt, last_seen, epoch);
  }
}

}  // namespace pairhost
}  // namespace qel
