// The meet: how a joiner that knows only a subnet name finds the seed holder.
// Each rendezvous digest (pairing/rendezvous.h) gives an Ed25519 key; the
// seed holder listens under that key's id with a small meet service, and a
// probe connects to the id, sends one byte and reads back the seed holder's
// real endpoint address. Three probes (windows w - 1, w, w + 1) run at once;
// the first address wins and is dialled with the pairing ALPN.
// Owns: the derived id, the probe, the meet reply's format and MeetError.
// Does not own: the seed holder's meet service (not part of this system),
// the ceremony clock, or the retrying of whole meets (the pair-join driver).
//
// Meet reply, sent by the seed holder once it has read the probe byte and the
// end of the joiner's send side:
//   u32 big-endian n (at most MAX_MEET_REPLY) | n bytes: the seed holder's
//   endpoint address as JSON (quic/addr.h)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "net/endpoint.h"
#include "net/pairing/rendezvous.h"
#include "proto/identity.h"
#include "quic/addr.h"
#include "quic/async.h"
#include "quic/endpoint.h"

namespace qel::pairing {

// ALPN of the ceremony connection made to a seed holder.
inline constexpr std::string_view PAIR_ALPN = "qel-core/pair/0";
static_assert(PAIR_ALPN.size() == 15);
// ALPN of a probe connection to a rendezvous id.
inline constexpr std::string_view MEET_ALPN = "qel-core/pair-meet/0";
static_assert(MEET_ALPN.size() == 20);

namespace meet {

// Starts the input of the derived secret key. Fixed on every machine, as the
// digest label is.
inline constexpr std::string_view RENDEZVOUS_ID_LABEL = "qel-core-pairing-rendezvous-id-v1";
static_assert(RENDEZVOUS_ID_LABEL.size() == 33);

// Bound on one probe, its connect included.
inline constexpr std::chrono::milliseconds MEET_PROBE_TIMEOUT{7'000};
// The only byte a probe sends.
inline constexpr std::uint8_t MEET_PROBE_BYTE = 0x01;
// The largest meet reply body accepted; checked before anything is read.
inline constexpr std::uint32_t MAX_MEET_REPLY = 4096;  // bytes

class MeetError {
 public:
  enum class Kind { Net, Protocol };

  // The probe's connect or the final ceremony connect failed.
  [[nodiscard]] static MeetError net(NetError e) { return MeetError(std::move(e)); }
  // Everything else.
  [[nodiscard]] static MeetError protocol(std::string text) { return MeetError(std::move(text)); }

  [[nodiscard]] Kind kind() const { return std::holds_alternative<NetError>(v_) ? Kind::Net : Kind::Protocol; }
  // The NetError's text, or the protocol text.
  [[nodiscard]] std::string detail() const;
  // "rendezvous meet: {}" or "rendezvous meet protocol error: {}".
  [[nodiscard]] std::string text() const;

  bool operator==(const MeetError&) const = default;

 private:
  explicit MeetError(NetError e) : v_(std::move(e)) {}
  explicit MeetError(std::string t) : v_(std::move(t)) {}
  std::variant<NetError, std::string> v_;
};

// Time limits, injectable so tests need not wait the real ones out.
struct MeetLimits {
  std::chrono::steady_clock::duration probe_timeout = MEET_PROBE_TIMEOUT;
};

// SHA-256 of RENDEZVOUS_ID_LABEL and the digest, taken as an Ed25519 seed.
// The seed holder listens under its public key.
[[nodiscard]] identity::SecretKey rendezvous_id(const rendezvous::Digest& digest);
// The endpoint id of that key; "derived id invalid: {}" should the key's
// bytes not make an id.
[[nodiscard]] std::expected<quic::EndpointId, MeetError> rendezvous_endpoint_id(const rendezvous::Digest& digest);

// Probes the ids of windows w - 1, w and w + 1 at once; the first address
// that comes back is dialled with PAIR_ALPN and the open connection returned.
// When every probe fails, the failure of the one that ended last.
[[nodiscard]] quic::Task<std::expected<quic::Connection, MeetError>> meet(const quic::Endpoint& ep,
                                                                         std::string subnet, std::uint64_t window,
                                                                         MeetLimits limits = {});

// One probe of `addr` with MEET_ALPN: the seed holder's address, or why not.
[[nodiscard]] quic::Task<std::expected<quic::EndpointAddr, MeetError>> probe(const quic::Endpoint& ep,
                                                                            quic::EndpointAddr addr);

// A probe of the id alone (no transport addresses), cut off at `limit` with
// "meet probe timed out".
[[nodiscard]] quic::Task<std::expected<quic::EndpointAddr, MeetError>> probe_task(
    quic::Endpoint ep, quic::EndpointId id, std::chrono::steady_clock::duration limit = MEET_PROBE_TIMEOUT);

// The meet reply's two checks, as the probe applies them to what it reads:
// the length word (refused above MAX_MEET_REPLY with "meet reply too large:
// {}"), and the body as a JSON endpoint address ("decode addr: {}").
[[nodiscard]] std::expected<std::uint32_t, MeetError> reply_len(std::span<const std::uint8_t, 4> word);
[[nodiscard]] std::expected<quic::EndpointAddr, MeetError> decode_addr(std::span<const std::uint8_t> body);

}  // namespace meet
}  // namespace qel::pairing
