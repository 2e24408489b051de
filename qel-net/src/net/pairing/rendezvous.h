// Rendezvous windows: from a subnet name and a 30-second window, the joiner
// and the seed holder derive the same 32-byte digest, without talking. The
// meet (pairing/meet.h) turns a digest into an endpoint id to probe.
// Owns: the step arithmetic and the digest. Does not own: the clock the
// window is read from (the ceremony clock) or any network traffic.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qel::pairing {

// Length of a rendezvous window and of a pairing step.
inline constexpr std::uint64_t TOTP_STEP_SECS = 30;  // seconds

// (t / 30, t % 30) for a ceremony-clock time t; the first part is the window.
[[nodiscard]] constexpr std::pair<std::uint64_t, std::uint64_t> step_of(std::uint64_t t) {
  return {t / TOTP_STEP_SECS, t % TOTP_STEP_SECS};
}

namespace rendezvous {

// Starts the digest input. Fixed: every machine that is to find another must
// use these exact bytes.
inline constexpr std::string_view RENDEZVOUS_LABEL = "qel-core-pairing-rendezvous-v1";
static_assert(RENDEZVOUS_LABEL.size() == 30);

inline constexpr std::size_t DIGEST_LEN = 32;  // bytes
using Digest = std::array<std::uint8_t, DIGEST_LEN>;

// SHA-256 over the label, the subnet name's byte length (u32 big-endian), the
// name's UTF-8 bytes and the window (u64 big-endian).
[[nodiscard]] Digest digest(std::string_view subnet, std::uint64_t window);

// The digests of windows w - 1, w and w + 1, in that order; w - 1 stops at 0,
// so window 0 gives the digest of 0 twice. The two clocks may disagree by a
// little, so the joiner covers its neighbours too.
[[nodiscard]] std::array<Digest, 3> windows(std::string_view subnet, std::uint64_t window);

}  // namespace rendezvous
}  // namespace qel::pairing
