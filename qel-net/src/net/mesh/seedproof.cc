/*
 * Encodes and decodes the tag-prefixed seed-proof messages with big-endian integers, derives mesh
 * keys with GnuTLS's HKDF-SHA-256, and computes and checks proof tags with libsodium's
 * HMAC-SHA-256. encode_msg writes a tag byte and then the body through the put helpers. decode_msg
 * dispatches on the first byte, either to a fixed-length check or to decode_hello or
 * decode_proofs, and each of those rejects a body it does not consume exactly. mesh_key builds the
 * HKDF info and calls hkdf_sha256. proof_tag MACs a length-prefixed context, and verify_proof
 * recomputes that tag and compares it in constant time. Intermediate secrets are zeroed before
 * each function returns.
 */
#include "net/mesh/seedproof.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>

#include "proto/error.h"
#include "proto/sodium.h"
#include "store/text.h"

namespace qel {

std::string_view SeedProofRole::name(SeedProofRole role) {
  // Any value other than Dialer gets the acceptor's name.
  return role.value() == Dialer ? seedproof::DIALER_NAME : seedproof::ACCEPTOR_NAME;
}

namespace seedproof {
namespace {

constexpr std::uint8_t kTagOpaque0 = 0;
constexpr std::uint8_t kTagOpaque1 = 1;
constexpr std::uint8_t kTagHello = 2;
constexpr std::uint8_t kTagProofs = 3;
constexpr std::size_t kEntryLen = 8 + 32;  // epoch u64, tag

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Writes the most significant byte first; for example, 0x01020304 becomes 01 02 03 04. put_u64
  // does the same over eight bytes.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

std::uint32_t get_u32(std::span<const std::uint8_t> b) {
  // The caller must pass at least 4 bytes; there is no bounds check here.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

std::uint64_t get_u64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// Copies the first 32 bytes. Every caller passes at least 32, either by a length check or by a
// fixed subspan.
Bytes32 to32(std::span<const std::uint8_t> b) {
  Bytes32 out{};
  std::copy_n(b.begin(), out.size(), out.begin());
  return out;
}

std::optional<SeedProofMsg> decode_hello(std::span<const std::uint8_t> body) {
  // 36 is the 32-byte nonce plus the 4-byte count, the smallest Hello body.
  if (body.size() < 36) return std::nullopt;
  SeedProofMsg::Hello hello;
  hello.nonce = to32(body.first(32));
  std::uint32_t n = get_u32(body.subspan(32, 4));
  std::size_t pos = 36;
  // The reservation is capped, so a claimed count such as 0xffffffff reserves room for only 64
  // names. Such a message still fails below as soon as its bytes run out.
  hello.subnets.reserve(std::min<std::size_t>(n, HELLO_RESERVE_NAMES));
  for (std::uint32_t i = 0; i < n; ++i) {
    // pos never exceeds body.size(), because each advance is checked first, so the subtraction
    // cannot wrap.
    if (body.size() - pos < 4) return std::nullopt;
    std::uint32_t len = get_u32(body.subspan(pos, 4));
    pos += 4;
    if (body.size() - pos < len) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(body.data() + pos), len);
    pos += len;
    if (!text::valid_utf8(name)) return std::nullopt;
    hello.subnets.push_back(std::move(name));
  }
  // Trailing bytes make the message invalid; for example, n = 0 followed by one extra byte fails
  // here.
  if (pos != body.size()) return std::nullopt;
  return SeedProofMsg{std::move(hello)};
}

std::optional<SeedProofMsg> decode_proofs(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::nullopt;
  std::uint32_t n = get_u32(body.first(4));
  // The count is checked before any entry is read, so a count of 3 fails even when 120 matching
  // bytes follow.
  if (n > MAX_PROOF_ENTRIES) return std::nullopt;
  SeedProofMsg::Proofs proofs;
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Each entry is 40 bytes, so a count of 2 needs a body of exactly 4 + 80 bytes.
    if (body.size() - pos < kEntryLen) return std::nullopt;
    proofs.entries.push_back(ProofEntry{get_u64(body.subspan(pos, 8)), to32(body.subspan(pos + 8, 32))});
    pos += kEntryLen;
  }
  if (pos != body.size()) return std::nullopt;
  return SeedProofMsg{std::move(proofs)};
}

gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  // GnuTLS takes non-const pointers but only reads these.
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

}  // namespace

std::vector<std::uint8_t> encode_msg(const SeedProofMsg& msg) {
  std::vector<std::uint8_t> out;
  std::visit(
      [&out](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // One constexpr branch per alternative; the final else can only be Proofs.
        if constexpr (std::is_same_v<M, SeedProofMsg::Opaque0>) {
          out.push_back(kTagOpaque0);
          put(out, m.value);
        } else if constexpr (std::is_same_v<M, SeedProofMsg::Opaque1>) {
          out.push_back(kTagOpaque1);
          put(out, m.value);
        } else if constexpr (std::is_same_v<M, SeedProofMsg::Hello>) {
          out.push_back(kTagHello);
          put(out, m.nonce);
          // The count and each name length are narrowed to u32 without a check.
          put_u32(out, static_cast<std::uint32_t>(m.subnets.size()));
          for (const auto& name : m.subnets) {
            put_u32(out, static_cast<std::uint32_t>(name.size()));
            put(out, std::string_view(name));
          }
        } else {
          out.push_back(kTagProofs);
          put_u32(out, static_cast<std::uint32_t>(m.entries.size()));
          for (const auto& e : m.entries) {
            put_u64(out, e.epoch);
            put(out, e.tag);
          }
        }
      },
      msg.body);
  return out;
}

std::optional<SeedProofMsg> decode_msg(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  // On a one-byte input, body is empty, and every tag then fails its length check except Hello and
  // Proofs, which fail their own minimum-length checks.
  auto body = bytes.subspan(1);
  switch (bytes[0]) {
    case kTagOpaque0:
      // Opaque bodies must be exactly 32 bytes; both 31 and 33 are refused.
      if (body.size() != 32) return std::nullopt;
      return SeedProofMsg{SeedProofMsg::Opaque0{to32(body)}};
    case kTagOpaque1:
      if (body.size() != 32) return std::nullopt;
      return SeedProofMsg{SeedProofMsg::Opaque1{to32(body)}};
    case kTagHello: return decode_hello(body);
    case kTagProofs: return decode_proofs(body);
    default: return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> ikm,
                                                     std::span<const std::uint8_t> info, std::size_t length) {
  std::array<std::uint8_t, 32> prk{};
  gnutls_datum_t ikm_d = datum(ikm);
  gnutls_datum_t salt_d = datum(salt);
  // Extract writes a 32-byte PRK, the SHA-256 output size. Any nonzero return leaves the PRK
  // unused and gives nullopt.
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm_d, &salt_d, prk.data()) != 0) return std::nullopt;
  gnutls_datum_t prk_d = datum(prk);
  gnutls_datum_t info_d = datum(info);
  std::vector<std::uint8_t> okm(length);
  // The result code is kept until after the PRK is wiped, so the PRK is zeroed on both success and
  // failure.
  int rc = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, okm.data(), okm.size());
  // Makes sure libsodium is initialised before sodium_memzero is called.
  sodium::ensure_ready();
  sodium_memzero(prk.data(), prk.size());
  if (rc != 0) return std::nullopt;
  return okm;
}

Bytes32 mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch) {
  std::vector<std::uint8_t> info;
  // Sized for the exact info; for example, subnet "home" gives 19 + 4 + 4 + 8 = 35 bytes.
  info.reserve(MESH_KEY_LABEL.size() + 4 + subnet.size() + 8);
  put(info, MESH_KEY_LABEL);
  put_u32(info, static_cast<std::uint32_t>(subnet.size()));
  put(info, subnet);
  put_u64(info, epoch);
  auto okm = hkdf_sha256({}, seed, info, MK_LEN);
  // A 32-byte output is far below HKDF's limit, so a failure here means a broken invariant.
  if (!okm || okm->size() != MK_LEN) fatal("MK_LEN is a valid HKDF-SHA-256 output length");
  Bytes32 key = to32(*okm);
  // Wipes the vector's copy once the key has been copied out.
  sodium_memzero(okm->data(), okm->size());
  return key;
}

Bytes32 proof_tag(const ProofContext& c, SeedProofRole role) {
  sodium::ensure_ready();
  crypto_auth_hmacsha256_state st;
  if (crypto_auth_hmacsha256_init(&st, c.mesh_key.data(), c.mesh_key.size()) != 0) {
    fatal("HMAC accepts any key length");
  }
  std::vector<std::uint8_t> msg;
  // ACCEPTOR_NAME is the longer role name, so this reserve fits either role. The 4 × 32 covers two
  // keys and two nonces; for "home" the total is 26 + 8 + 4 + 4 + 8 + 128 = 178 bytes.
  msg.reserve(TAG_LABEL.size() + ACCEPTOR_NAME.size() + 4 + c.subnet.size() + 8 + 4 * 32);
  put(msg, TAG_LABEL);
  // The role name makes the dialer's and the acceptor's tags differ under the same context, so one
  // side's tag cannot stand in for the other's.
  put(msg, role.name());
  // The length prefix fixes where the subnet ends, so a different subnet and epoch cannot produce
  // the same MAC input.
  put_u32(msg, static_cast<std::uint32_t>(c.subnet.size()));
  put(msg, std::string_view(c.subnet));
  put_u64(msg, c.epoch);
  put(msg, identity::public_key_bytes(c.dialer_key));
  put(msg, identity::public_key_bytes(c.acceptor_key));
  put(msg, c.dialer_nonce);
  put(msg, c.acceptor_nonce);
  crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
  Bytes32 tag{};
  crypto_auth_hmacsha256_final(&st, tag.data());
  // The HMAC state holds key-derived material, so it is wiped before returning.
  sodium_memzero(&st, sizeof st);
  return tag;
}

bool verify_proof(const ProofContext& context, SeedProofRole role, std::span<const std::uint8_t> received) {
  // A wrong length returns before any tag is computed.
  if (received.size() != 32) return false;  // lengths are not secret
  Bytes32 expected = proof_tag(context, role);
  // crypto_verify_32 returns 0 only when all 32 bytes match.
  return crypto_verify_32(expected.data(), received.data()) == 0;
}

}  // namespace seedproof
}  // namespace qel
