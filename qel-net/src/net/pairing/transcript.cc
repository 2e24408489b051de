/*
 * Builds the byte strings both pairing sides must derive identically: SPAKE2 identities and
 * HMAC-SHA-256 confirm tags, both over the same TranscriptContext. Length prefixes are 4-byte
 * big-endian counts and integers are 8-byte big-endian, so adjacent fields cannot run into each
 * other. The Mac helper streams the confirm input into libsodium's incremental HMAC without
 * assembling it in memory. verify_confirm recomputes the tag and compares it in constant time.
 */
#include "net/pairing/transcript.h"

#include <sodium.h>

#include <array>

#include "proto/sodium.h"

namespace qel::transcript {

namespace {

// Keeps only the low 32 bits; callers pass field sizes. For example, 9 gives 00 00 00 09.
std::array<std::uint8_t, 4> be32(std::size_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// Length-prefixed field: be32(size) and then the bytes, so "home" becomes 00 00 00 04 followed by
// the four letters.
void append_lp(Bytes& out, std::span<const std::uint8_t> b) {
  append(out, be32(b.size()));
  append(out, b);
}

class Mac {
 public:
  // libsodium is readied before the first HMAC call; the SPAKE2 key is used as the HMAC key at
  // whatever length it has.
  explicit Mac(std::span<const std::uint8_t> key) {
    sodium::ensure_ready();
    crypto_auth_hmacsha256_init(&st_, key.data(), key.size());
  }
  // The state holds key material, so it is wiped on destruction; copying is deleted so no second
  // copy of the state exists.
  ~Mac() { sodium_memzero(&st_, sizeof st_); }
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;

  void add(std::span<const std::uint8_t> b) { crypto_auth_hmacsha256_update(&st_, b.data(), b.size()); }
  void add_lp(std::span<const std::uint8_t> b) {
    add(be32(b.size()));
    add(b);
  }
  ConfirmTag done() {
    ConfirmTag out{};
    crypto_auth_hmacsha256_final(&st_, out.data());
    return out;
  }

 private:
  crypto_auth_hmacsha256_state st_{};
};

}  // namespace

std::string_view side_name(Side side) { return side == Side::Initiator ? INITIATOR_NAME : RESPONDER_NAME; }

Bytes password(std::string_view code) { return Bytes(code.begin(), code.end()); }

Bytes identity(const TranscriptContext& ctx, Side side) {
  Bytes out;
  // Capacity estimate: the label, six 4-byte prefixes, the 9-byte side name, the subnet, two
  // 8-byte integers and two 32-byte keys.
  out.reserve(PAIRING_ID_LABEL.size() + 6 * 4 + 9 + ctx.subnet.size() + 16 + 64);
  append(out, bytes_of(PAIRING_ID_LABEL));
  append_lp(out, bytes_of(side_name(side)));
  append_lp(out, bytes_of(ctx.subnet));
  append_lp(out, be64(ctx.announce));
  append_lp(out, be64(ctx.step));
  append_lp(out, ctx.initiator_key.bytes());
  append_lp(out, ctx.responder_key.bytes());
  return out;
}

ConfirmTag confirm_tag(const TranscriptContext& ctx, std::span<const std::uint8_t> key, Side side,
                       std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b) {
  Mac mac(key);
  mac.add(bytes_of(PAIRING_CONFIRM_LABEL));
  // Unlike identity, this input leaves the side name, announce, step and keys unprefixed because
  // their sizes are fixed; only the messages and the subnet vary in length, so only they are
  // prefixed.
  mac.add(bytes_of(side_name(side)));
  mac.add_lp(msg_a);
  mac.add_lp(msg_b);
  mac.add_lp(bytes_of(ctx.subnet));
  mac.add(be64(ctx.announce));
  mac.add(be64(ctx.step));
  mac.add(ctx.initiator_key.bytes());
  mac.add(ctx.responder_key.bytes());
  return mac.done();
}

bool verify_confirm(const TranscriptContext& ctx, std::span<const std::uint8_t> key, Side side,
                    std::span<const std::uint8_t> msg_a, std::span<const std::uint8_t> msg_b,
                    std::span<const std::uint8_t> received) {
  const ConfirmTag want = confirm_tag(ctx, key, side, msg_a, msg_b);
  // The early return on a wrong length also keeps crypto_verify_32, which reads exactly 32 bytes,
  // within received.
  if (received.size() != want.size()) return false;  // lengths are not secret
  return crypto_verify_32(want.data(), received.data()) == 0;
}

}  // namespace qel::transcript
