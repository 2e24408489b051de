// What both sides of the pairing ceremony bind into SPAKE2 and into the
// confirm tags: the subnet, the announced value, the step and both endpoint
// keys. Owns the fixed labels and side names (the same on every machine that
// is to pair), the identities and the HMAC-SHA-256 confirm tags. Does not own
// SPAKE2 itself (pairing/spake.h) or the frames (pairing/wire.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/pairing/wire.h"
#include "proto/identity.h"

namespace qel {

// Formed as product prefix, pairing area, purpose, version.
inline constexpr std::string_view PAIRING_ID_LABEL = "qel-core-pairing-id-v1";
inline constexpr std::string_view PAIRING_CONFIRM_LABEL = "qel-core-pairing-confirm-v1";
static_assert(PAIRING_ID_LABEL.size() == 22);
static_assert(PAIRING_CONFIRM_LABEL.size() == 27);

// Built once the Announce has arrived.
struct TranscriptContext {
  std::string subnet;
  std::uint64_t announce = 0;  // bound in, never checked
  std::uint64_t step = 0;
  identity::PublicKey initiator_key;  // the joiner's endpoint key
  identity::PublicKey responder_key;  // the seed holder's endpoint key
};

enum class Side { Initiator, Responder };

namespace transcript {

inline constexpr std::string_view INITIATOR_NAME = "initiator";
inline constexpr std::string_view RESPONDER_NAME = "responder";
static_assert(INITIATOR_NAME.size() == 9 && RESPONDER_NAME.size() == 9);

// The fixed 9-byte name of a side.
[[nodiscard]] std::string_view side_name(Side side);

// The code's bytes unchanged: no trimming, no case change.
[[nodiscard]] Bytes password(std::string_view code);

// ID label, then lp(side name), lp(subnet), lp(announce u64), lp(step u64),
// lp(initiator key), lp(responder key); lp = u32 big-endian length + bytes.
[[nodiscard]] Bytes identity(const TranscriptContext& ctx, Side side);

// HMAC-SHA-256 keyed with the SPAKE2 key over: confirm label, side name,
// lp(msg A), lp(msg B), lp(subnet), announce, step (8 bytes big-endian
// each), initiator key, responder key. A is always the joiner's message.
[[nodiscard]] ConfirmTag confirm_tag(const TranscriptContext& ctx, std::span<const std::uint8_t> key, Side side,
                                     std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b);

// Recomputes the tag and compares in constant time; a tag of another length
// than 32 bytes never matches.
[[nodiscard]] bool verify_confirm(const TranscriptContext& ctx, std::span<const std::uint8_t> key, Side side,
                                  std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b,
                                  std::span<const std::uint8_t> received);

}  // namespace transcript
}  // namespace qel
