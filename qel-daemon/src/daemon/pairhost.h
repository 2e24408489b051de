// Joining a subnet: reach a seed holder (at a given address, or through the
// rendezvous meet), run the joiner ceremony within its time limit, retry once
// against the previous 30-second step when the code was not accepted, and on
// success record what was learned: the holder's address (peer-addrs.json),
// its roster entry, the new subnet record, and this machine's own entry in
// every subnet it holds. A failure is one of six outcome classes.
// Owns: the join's steps, their order and its outcome classes. Does not own:
// the ceremony itself (pairing/ceremony.h), the meet (pairing/meet.h), the
// ceremony clock (pairing/ntp.h) or the stores' formats (store/).
//
// Stores: each join loads subnet.json and roster.json at its start and saves
// them at its end, so joins in one process run one at a time (run_pair_join).
// peer-addrs.json is written at once on the success path, before subnet.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/pairing/meet.h"
#include "net/pairing/ntp.h"
#include "net/pairing/wire.h"
#include "quic/addr.h"
#include "quic/async.h"
#include "quic/endpoint.h"
#include "store/json_record.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qel {

// A failed pair-join, as the broker reports it: a class, a display text and,
// for some rate limits, a wait.
class PairJoinError {
 public:
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

  // "no seed-holder found: {}"
  [[nodiscard]] static PairJoinError no_seed_holder(std::string why) { return {Kind::NoSeedHolder, std::move(why)}; }
  // "pairing confirmation failed (wrong code?)"
  [[nodiscard]] static PairJoinError wrong_code() { return {Kind::WrongCode, {}}; }
  // "rate-limited — retry in {}s", or "responder busy with another ceremony"
  [[nodiscard]] static PairJoinError rate_limited(std::optional<std::uint64_t> secs) {
    return {Kind::RateLimited, {}, secs};
  }
  // "responder holds no subnet '{}'"
  [[nodiscard]] static PairJoinError unknown_subnet(std::string subnet) {
    return {Kind::UnknownSubnet, std::move(subnet)};
  }
  // "TOTP step rejected — check this machine's clock"
  [[nodiscard]] static PairJoinError clock_skew() { return {Kind::ClockSkew, {}}; }
  // The text itself.
  [[nodiscard]] static PairJoinError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // A failed ceremony's outcome class; a confirmation failure's text is dropped.
  [[nodiscard]] static PairJoinError from(const PairError& e);

  [[nodiscard]] Kind kind() const { return kind_; }
  // "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet",
  // "clock-skew" or "other".
  [[nodiscard]] std::string_view class_name() const;
  // Only a rate limit that named its wait has one.
  [[nodiscard]] std::optional<std::uint64_t> retry_after_secs() const { return secs_; }
  [[nodiscard]] std::string text() const;

  bool operator==(const PairJoinError&) const = default;

 private:
  PairJoinError(Kind k, std::string d, std::optional<std::uint64_t> s = std::nullopt)
      : kind_(k), detail_(std::move(d)), secs_(s) {}
  Kind kind_;
  std::string detail_;
  std::optional<std::uint64_t> secs_;
};

namespace pairhost {

// Bound on one ceremony attempt.
inline constexpr std::chrono::milliseconds CEREMONY_TIMEOUT{60'000};
// Pause before the one retry against the previous step.
inline constexpr std::chrono::milliseconds ROTATION_RETRY_DELAY{1'200};
// Pause between two rendezvous meets.
inline constexpr std::chrono::milliseconds MEET_RETRY_DELAY{500};
// After a failed meet, no further meet starts once this much time has passed
// since the first began.
inline constexpr std::chrono::milliseconds MEET_DEADLINE{75'000};

// Written (untagged) to standard error when the retry succeeded.
inline constexpr std::string_view ROTATED_NOTICE = "(code had just rotated — accepted against the previous step)";

// Every time limit and clock of a join; tests shorten them.
struct JoinOptions {
  std::chrono::steady_clock::duration ceremony_timeout = CEREMONY_TIMEOUT;
  std::chrono::steady_clock::duration rotation_retry_delay = ROTATION_RETRY_DELAY;
  std::chrono::steady_clock::duration meet_retry_delay = MEET_RETRY_DELAY;
  std::chrono::steady_clock::duration meet_deadline = MEET_DEADLINE;
  pairing::meet::MeetLimits meet{};
  // The ceremony clock; null: the process's. Read with ceremony_now_async,
  // which measures a stale offset on a thread of its own: the runtime's one
  // thread carries every connection of the host.
  ntp::NtpCache* clock = nullptr;
  // One line of standard error (the rotation notice, PEER_ADDR_SEED_FAIL).
  std::function<void(const std::string&)> notice;  // empty: standard error
};

using JoinResult = std::expected<std::string, PairJoinError>;

// The whole join on the endpoint's runtime; the success text is
// "joined subnet '{}'". Callers on plain threads use run_pair_join.
[[nodiscard]] quic::Task<JoinResult> pair_join(const quic::Endpoint& ep, std::string subnet, std::string code,
                                               std::optional<quic::EndpointAddr> responder,
                                               JoinOptions options = {});

// Runs pair_join on `rt`, blocking the calling thread until it ends. Joins in
// the process run one at a time.
[[nodiscard]] JoinResult run_pair_join(quic::Runtime& rt, const quic::Endpoint& ep, std::string subnet,
                                       std::string code, std::optional<quic::EndpointAddr> responder,
                                       JoinOptions options = {});

// A connection with the pairing ALPN to the given address (once; a failure is
// NoSeedHolder with the connect failure's text), or without an address, a
// meet repeated until one succeeds or the meet deadline has passed.
[[nodiscard]] quic::Task<std::expected<quic::Connection, PairJoinError>> connect_responder(
    const quic::Endpoint& ep, std::string subnet, std::optional<quic::EndpointAddr> responder,
    JoinOptions options = {});

// The remote id as 64 lowercase hex digits.
[[nodiscard]] std::string remote_id_hex(const quic::Connection& conn);
// The remote address as JSON; nothing when it has no transport address.
[[nodiscard]] std::optional<json_record::Json> remote_addr_json(const quic::Connection& conn);
// Stores the seed holder's address in peer-addrs.json; a failure is only a
// notice "PEER_ADDR_SEED_FAIL:{hex}: {text}".
void record_peer_addr(const quic::Connection& conn, const std::string& hex,
                      const std::function<void(const std::string&)>& notice);
// The seed holder's entry: an existing one gets only the new address; a new
// one is written with empty label and machine id, `now` as last_seen, epoch 0.
void upsert_responder_entry(RosterStore& roster, std::string_view subnet, const quic::Connection& conn,
                            std::uint64_t now);
// This machine's own entry in every subnet held, all with the same label,
// machine id, last_seen (`now`) and lease epoch (the epoch file).
void upsert_self_entries(RosterStore& roster, const SubnetStore& subnets, const std::string& own_hex,
                         std::uint64_t now);

}  // namespace pairhost
}  // namespace qel
