// SPAKE2 over edwards25519 with the code as the password, wire-compatible
// with python3-spake2 0.8 (asymmetric mode, default Ed25519 parameters): the
// joiner plays side A. Owns the exchange (libsodium group operations, HKDF
// from GnuTLS), the strict check of the peer's element and the wiping of
// every secret. Does not own the frames or the confirm tags beyond calling
// pairing/transcript.h.
//
// Messages are a side byte ('A' or 'B') and the 32-byte element. The key is
// SHA-256(H(pw) | H(idA) | H(idB) | X* | Y* | K), A's element first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/pairing/transcript.h"
#include "net/pairing/wire.h"

namespace qel::spake {

inline constexpr std::size_t MSG_LEN = 33;  // side byte + element
inline constexpr std::size_t KEY_LEN = 32;  // shared key
using Element = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;  // little-endian, reduced mod L
using SharedKey = std::array<std::uint8_t, KEY_LEN>;

// The two fixed blinding points (python3-spake2's arbitrary elements for
// the seeds "M" and "N"); a test re-derives them.
extern const Element M;
extern const Element N;

enum class Role { A, B };

// One side of one exchange: one start, one finish. Secrets are wiped when it
// finishes or is dropped. Move-only.
class Exchange {
 public:
  // A fresh random scalar from the OS random source.
  [[nodiscard]] static Exchange start(Role role, std::span<const std::uint8_t> password,
                                      std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b);
  // Known-answer tests only: a given scalar (32 bytes little-endian, < L, not 0).
  [[nodiscard]] static Exchange start_with_scalar(Role role, std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t> id_a,
                                                  std::span<const std::uint8_t> id_b, const Scalar& scalar);
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  [[nodiscard]] const std::array<std::uint8_t, MSG_LEN>& message() const { return msg_; }
  // The shared key from the peer's message, or the reason it was refused:
  // wrong length, wrong side, an element that is not canonical, of small
  // order or outside the prime-order subgroup, our own element reflected, or
  // a shared point at the identity. A second finish is refused too.
  [[nodiscard]] std::expected<SharedKey, std::string> finish(std::span<const std::uint8_t> peer_msg);

 private:
  Exchange() = default;
  void wipe();

  Role role_ = Role::A;
  bool used_ = false;
  Scalar x_{};                          // our secret scalar
  Scalar w_{};                          // password scalar
  std::array<std::uint8_t, 32> pw_hash_{};
  std::array<std::uint8_t, 32> id_a_hash_{};
  std::array<std::uint8_t, 32> id_b_hash_{};
  std::array<std::uint8_t, MSG_LEN> msg_{};
};

// The password scalar: HKDF-SHA-256(pw, info "SPAKE2 pw", 48 bytes) read
// big-endian, reduced mod L. Exposed for its known answers.
[[nodiscard]] Scalar password_scalar(std::span<const std::uint8_t> password);

// What spake::start keeps for finishing.
struct SpakeStarted {
  Exchange state;
  TranscriptContext ctx;
  Bytes msg_a;
};

struct SpakeFinished {
  identity::PublicKey responder_key;
  SharedKey key;
  ConfirmTag initiator_tag;
};

// Side A with the code as password and the transcript identities.
[[nodiscard]] SpakeStarted start(const TranscriptContext& ctx, std::string_view code);
// Finishes SPAKE2 with msg B and checks the seed holder's tag. The failure
// holds SPAKE2's error text, or nothing when the tag did not verify.
[[nodiscard]] std::expected<SpakeFinished, std::optional<std::string>> finish(SpakeStarted& started,
                                                                              std::span<const std::uint8_t> msg_b,
                                                                              std::span<const std::uint8_t> responder_tag);

}  // namespace qel::spake
