// The seed proof's codec and cryptography: the four seed-proof messages behind
// a one-byte tag, the per-subnet mesh key (HKDF-SHA-256 over a subnet seed)
// and the proof tag (HMAC-SHA-256 under that key, bound to the subnet, the
// epoch, both keys, both nonces and the role of the side that made it).
// Owns: byte layouts and the two domain labels. Does not own: reading or
// writing frames, the order of the messages or any decision taken on them
// (daemon/seedproofx.h). Everything here is pure and thread-safe.
//
// Message layout (integers big-endian), the whole message is one frame body:
//   tag 0, 1   value (32 bytes)                            -- carried, never used
//   tag 2      Hello:  nonce (32) | n (u32) | n x (len u32 | UTF-8 bytes)
//   tag 3      Proofs: n (u32, at most 2 on reading) | n x (epoch u64 | tag 32)
// Every frame on the seed-proof stream is a u32 length and that many bytes;
// a reader accepts 1..SEED_PROOF_MAX_FRAME.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/identity.h"

namespace qel {

// The largest frame body a reader accepts, in bytes.
inline constexpr std::size_t SEED_PROOF_MAX_FRAME = 65'536;

// The side of an exchange. The role's name enters every proof tag and is
// never sent.
class SeedProofRole {
 public:
  enum Value : std::uint8_t {
    Dialer = 0,    // dialed the connection, opens the stream, speaks first
    Acceptor = 1,  // accepted the connection
  };
  constexpr SeedProofRole(Value v) : v_(v) {}  // NOLINT: implicit by design
  [[nodiscard]] constexpr Value value() const { return v_; }
  // 6 ASCII bytes for the dialer, 8 for the acceptor.
  [[nodiscard]] static std::string_view name(SeedProofRole role);
  [[nodiscard]] std::string_view name() const { return name(*this); }
  constexpr bool operator==(const SeedProofRole&) const = default;

 private:
  Value v_;
};

using Bytes32 = std::array<std::uint8_t, 32>;

struct ProofEntry {
  std::uint64_t epoch = 0;
  Bytes32 tag{};
  bool operator==(const ProofEntry&) const = default;
};

struct SeedProofMsg {
  // Tags 0 and 1: an opaque 32-byte value each; the exchange never sends
  // them and treats either as an unexpected message.
  struct Opaque0 {
    Bytes32 value{};
    bool operator==(const Opaque0&) const = default;
  };
  struct Opaque1 {
    Bytes32 value{};
    bool operator==(const Opaque1&) const = default;
  };
  // Tag 2: the sender's nonce and a list of subnet names.
  struct Hello {
    Bytes32 nonce{};
    std::vector<std::string> subnets;
    bool operator==(const Hello&) const = default;
  };
  // Tag 3: the sender's proofs for one subnet.
  struct Proofs {
    std::vector<ProofEntry> entries;
    bool operator==(const Proofs&) const = default;
  };

  std::variant<Opaque0, Opaque1, Hello, Proofs> body;
  bool operator==(const SeedProofMsg&) const = default;
};

// Everything one proof tag is computed from, for one subnet and one seed.
// Keys and nonces are placed by role, never by which side is local, so both
// ends of an exchange build the same context.
struct ProofContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  identity::PublicKey dialer_key;
  identity::PublicKey acceptor_key;
  Bytes32 dialer_nonce{};
  Bytes32 acceptor_nonce{};
  Bytes32 mesh_key{};
};

namespace seedproof {

inline constexpr std::size_t MK_LEN = 32;  // bytes of a mesh key

// Domain labels: product prefix, mesh area, purpose, version. Every broker
// that is to meet another must use these exact bytes.
inline constexpr std::string_view MESH_KEY_LABEL = "qel-core/mesh/key/1";
inline constexpr std::string_view TAG_LABEL = "qel-core/mesh/seed-proof/1";
inline constexpr std::string_view DIALER_NAME = "dialer";
inline constexpr std::string_view ACCEPTOR_NAME = "acceptor";
static_assert(MESH_KEY_LABEL.size() == 19);
static_assert(TAG_LABEL.size() == 26);
static_assert(DIALER_NAME.size() == 6);
static_assert(ACCEPTOR_NAME.size() == 8);

// A Hello's claimed name count reserves room for at most this many names
// before any is read.
inline constexpr std::size_t HELLO_RESERVE_NAMES = 64;
// A Proofs message holds at most this many entries on reading.
inline constexpr std::uint32_t MAX_PROOF_ENTRIES = 2;

// Tag byte and body. Counts and lengths are written without a check.
[[nodiscard]] std::vector<std::uint8_t> encode_msg(const SeedProofMsg& msg);
// Exactly one message (tag byte and body, no length in front); nullopt on
// any deviation from the layout above.
[[nodiscard]] std::optional<SeedProofMsg> decode_msg(std::span<const std::uint8_t> bytes);

// HKDF-SHA-256 (RFC 5869): extract with `salt` (empty: the default of 32 zero
// bytes) over `ikm`, expand with `info` to `length` bytes. Nullopt when the
// library refuses (a length over 255 x 32).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                                   std::span<const std::uint8_t> ikm,
                                                                   std::span<const std::uint8_t> info,
                                                                   std::size_t length);

// HKDF-SHA-256, no salt, over the seed as given (its length is not checked);
// info = MESH_KEY_LABEL | len(subnet) u32 | subnet | epoch u64.
[[nodiscard]] Bytes32 mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch);

// HMAC-SHA-256 under the context's mesh key over TAG_LABEL | role name |
// len(subnet) u32 | subnet | epoch u64 | dialer key | acceptor key |
// dialer nonce | acceptor nonce. `role` is the side whose proof this is.
[[nodiscard]] Bytes32 proof_tag(const ProofContext& context, SeedProofRole role);

// Constant-time comparison of `received` with proof_tag(context, role);
// anything but 32 bytes never matches.
[[nodiscard]] bool verify_proof(const ProofContext& context, SeedProofRole role,
                                std::span<const std::uint8_t> received);

}  // namespace seedproof
}  // namespace qel
