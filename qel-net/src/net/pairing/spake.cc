/*
 * Runs SPAKE2 over the ed25519 group. password_scalar turns a password into a scalar w with
 * HKDF-SHA256. Exchange::start sends a side byte followed by x·G + w·M (side A) or x·G + w·N (side
 * B). Exchange::finish checks the peer's element, computes K = x·(Y − w·theirs), and hashes the
 * password, both identities, both elements in A-then-B order and K into the shared key. The free
 * start and finish functions put the initiator in role A, take the password and identities from
 * the transcript, check the responder's confirmation tag and produce the initiator's tag. An
 * Exchange can be finished once: its secrets are wiped on finish, on move and on destruction.
 */
#include "net/pairing/spake.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "proto/error.h"
#include "proto/sodium.h"

namespace qel::spake {

// python3-spake2 0.8, parameters/ed25519.py: arbitrary_element(b"M") and
// arbitrary_element(b"N"), checked by spake_test against their derivation.
const Element M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                   0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
// Side A blinds with M and side B with N. finish removes the peer's blinding with the other
// constant, so both sides must hold the same pair.
const Element N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                   0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

namespace {

// Byte 0 of each message names the sender's side, which lets finish refuse a message from its own
// side.
constexpr std::uint8_t kSideA = 'A';
constexpr std::uint8_t kSideB = 'B';

// Used to reduce the password and each identity to a fixed 32 bytes before they enter the
// transcript hash.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), b.data(), b.size());
  return out;
}

template <std::size_t K>
void wipe(std::array<std::uint8_t, K>& a) {
  sodium_memzero(a.data(), a.size());
}

// Wipes its arrays when the scope ends, whichever way it ends.
template <std::size_t K>
struct Secret {
  std::array<std::uint8_t, K> b{};
  ~Secret() { sodium_memzero(b.data(), b.size()); }
  std::uint8_t* data() { return b.data(); }
};

}  // namespace

// Gets w from HKDF-SHA256: extract with an empty salt, then expand with info "SPAKE2 pw" to 48
// bytes, which are reduced modulo the group order.
Scalar password_scalar(std::span<const std::uint8_t> password) {
  sodium::ensure_ready();
  Secret<32> prk;
  Secret<48> okm;
  gnutls_datum_t ikm{const_cast<unsigned char*>(password.data()), static_cast<unsigned int>(password.size())};
  // An empty password is passed as a null datum with length 0, not as the span's data pointer.
  if (password.empty()) ikm = {nullptr, 0};
  const gnutls_datum_t salt{nullptr, 0};  // no salt: 32 zero bytes, as the peer uses
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, prk.data()) != 0) fatal("hkdf extract failed");
  static constexpr char kInfo[] = "SPAKE2 pw";
  gnutls_datum_t prk_d{prk.data(), 32};
  gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(kInfo)), sizeof kInfo - 1};
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info, okm.data(), 48) != 0) fatal("hkdf expand failed");
  // The 48 bytes are a big-endian number; the reduction reads 64 bytes
  // little-endian.
  Secret<64> wide;
  // Reversing turns the big-endian 48 bytes into the little-endian order the reduction reads.
  // Bytes 48 to 63 stay zero from Secret's initialiser, so the number is below 2^384.
  for (std::size_t i = 0; i < 48; ++i) wide.b[i] = okm.b[47 - i];
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  return w;
}

// Draws the secret scalar at random. The Secret wipes the local copy once start_with_scalar has
// stored it in the Exchange.
Exchange Exchange::start(Role role, std::span<const std::uint8_t> password, std::span<const std::uint8_t> id_a,
                         std::span<const std::uint8_t> id_b) {
  sodium::ensure_ready();
  Secret<32> x;
  crypto_core_ed25519_scalar_random(x.data());
  return start_with_scalar(role, password, id_a, id_b, x.b);
}

// The caller supplies the scalar, so the same inputs always give the same message.
Exchange Exchange::start_with_scalar(Role role, std::span<const std::uint8_t> password,
                                     std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b,
                                     const Scalar& scalar) {
  sodium::ensure_ready();
  Exchange ex;
  ex.role_ = role;
  ex.x_ = scalar;
  ex.w_ = password_scalar(password);
  // Only w and hashes of the password are kept, not the password itself.
  ex.pw_hash_ = sha256(password);
  ex.id_a_hash_ = sha256(id_a);
  ex.id_b_hash_ = sha256(id_b);
  Secret<32> xb;
  Secret<32> blind;
  const Element& mine = role == Role::A ? M : N;
  // Both fail only for a zero scalar, which neither a random nor a password
  // scalar is but with negligible probability.
  if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), ex.x_.data()) != 0) fatal("spake2: zero scalar");
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), ex.w_.data(), mine.data()) != 0) {
    fatal("spake2: zero password scalar");
  }
  // msg_ is the side byte followed by the 32-byte element x·G + w·mine.
  ex.msg_[0] = role == Role::A ? kSideA : kSideB;
  if (crypto_core_ed25519_add(ex.msg_.data() + 1, xb.data(), blind.data()) != 0) fatal("spake2: point addition failed");
  return ex;
}

Exchange::Exchange(Exchange&& o) noexcept
    : role_(o.role_), used_(o.used_), x_(o.x_), w_(o.w_), pw_hash_(o.pw_hash_), id_a_hash_(o.id_a_hash_),
      id_b_hash_(o.id_b_hash_), msg_(o.msg_) {
  // The source is wiped and marked used, so a moved-from Exchange cannot finish with stale or
  // zeroed secrets.
  o.wipe();
  o.used_ = true;
}

Exchange& Exchange::operator=(Exchange&& o) noexcept {
  if (this != &o) {
    // Wipes this object's own secrets before overwriting them.
    wipe();
    role_ = o.role_;
    used_ = o.used_;
    x_ = o.x_;
    w_ = o.w_;
    pw_hash_ = o.pw_hash_;
    id_a_hash_ = o.id_a_hash_;
    id_b_hash_ = o.id_b_hash_;
    msg_ = o.msg_;
    o.wipe();
    o.used_ = true;
  }
  return *this;
}

Exchange::~Exchange() { wipe(); }

// Clears x, w and the password hash. The identity hashes and the message are left unchanged.
void Exchange::wipe() {
  qel::spake::wipe(x_);
  qel::spake::wipe(w_);
  qel::spake::wipe(pw_hash_);
}

std::expected<SharedKey, std::string> Exchange::finish(std::span<const std::uint8_t> peer_msg) {
  if (used_) return std::unexpected(std::string("spake2 exchange already finished"));
  // Marked used before any check, so even a failed finish uses up the exchange.
  used_ = true;
  // Wipes the secrets on every return, including the successful one.
  struct WipeOnExit {
    Exchange* ex;
    ~WipeOnExit() { ex->wipe(); }
  } wipe_on_exit{this};

  if (peer_msg.size() != MSG_LEN) {
    return std::unexpected(fmt::format("spake2 message has length {}, not {}", peer_msg.size(), MSG_LEN));
  }
  const std::uint8_t own_side = msg_[0];
  const std::uint8_t other_side = role_ == Role::A ? kSideB : kSideA;
  // A message carrying our own side byte is refused before the element is even looked at.
  if (peer_msg[0] == own_side) return std::unexpected(std::string("spake2 message from the same side"));
  if (peer_msg[0] != other_side) {
    return std::unexpected(fmt::format("spake2 message has unknown side byte 0x{:02x}", peer_msg[0]));
  }
  Element peer{};
  std::copy(peer_msg.begin() + 1, peer_msg.end(), peer.begin());

  // Canonical, on the curve, not of small order, in the prime-order
  // subgroup. The second test, (8^-1 mod L)*(8*e) == e, does not lean on the
  // library's subgroup check alone (older builds let points of order 2L pass).
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) {
    return std::unexpected(std::string("spake2 peer element is not a valid group element"));
  }
  {
    // Doubles the element three times to get 8e, then multiplies by the inverse of 8 modulo L. For
    // e = p + t with t in the small torsion group, 8e removes t and the result is p, which differs
    // from e unless t is zero.
    Element e2{}, e4{}, e8{}, back{};
    // Scalars are little-endian, so {8} is the number 8.
    Scalar eight{8}, inv8{};
    const bool ok = crypto_core_ed25519_add(e2.data(), peer.data(), peer.data()) == 0 &&
                    crypto_core_ed25519_add(e4.data(), e2.data(), e2.data()) == 0 &&
                    crypto_core_ed25519_add(e8.data(), e4.data(), e4.data()) == 0 &&
                    crypto_core_ed25519_scalar_invert(inv8.data(), eight.data()) == 0 &&
                    crypto_scalarmult_ed25519_noclamp(back.data(), inv8.data(), e8.data()) == 0 && back == peer;
    if (!ok) return std::unexpected(std::string("spake2 peer element is not a valid group element"));
  }
  // An element equal to our own would come back from a peer that only echoed our message.
  if (std::equal(peer.begin(), peer.end(), msg_.begin() + 1)) {
    return std::unexpected(std::string("spake2 peer element reflects our own"));
  }

  // Removes the peer's blinding with the peer's constant: N when we are A, M when we are B.
  const Element& theirs = role_ == Role::A ? N : M;
  Secret<32> blind, unblinded, k;
  // Each call fails if its result is the identity, which for the scalar multiplications includes a
  // zero K.
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), w_.data(), theirs.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), unblinded.data()) != 0) {
    return std::unexpected(std::string("spake2 shared point is the identity"));
  }

  // The elements always go in A-then-B order whichever role we hold, so both sides hash identical
  // bytes.
  const std::uint8_t* elem_a = role_ == Role::A ? msg_.data() + 1 : peer.data();
  const std::uint8_t* elem_b = role_ == Role::A ? peer.data() : msg_.data() + 1;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, pw_hash_.data(), 32);
  crypto_hash_sha256_update(&st, id_a_hash_.data(), 32);
  crypto_hash_sha256_update(&st, id_b_hash_.data(), 32);
  crypto_hash_sha256_update(&st, elem_a, 32);
  crypto_hash_sha256_update(&st, elem_b, 32);
  crypto_hash_sha256_update(&st, k.data(), 32);
  SharedKey key{};
  crypto_hash_sha256_final(&st, key.data());
  // The hash state has absorbed K, so it is wiped as well.
  sodium_memzero(&st, sizeof st);
  return key;
}

SpakeStarted start(const TranscriptContext& ctx, std::string_view code) {
  // pw is wiped once the Exchange has derived w and the password hash from it.
  Bytes pw = transcript::password(code);
  const Bytes id_a = transcript::identity(ctx, Side::Initiator);
  const Bytes id_b = transcript::identity(ctx, Side::Responder);
  // The initiator always takes role A, with the identity strings built for Initiator and
  // Responder.
  Exchange ex = Exchange::start(Role::A, pw, id_a, id_b);
  sodium_memzero(pw.data(), pw.size());
  Bytes msg_a(ex.message().begin(), ex.message().end());
  return SpakeStarted{std::move(ex), ctx, std::move(msg_a)};
}

// A present string means the exchange failed. An empty optional means the responder's tag did not
// verify. Either way started.state is used up.
std::expected<SpakeFinished, std::optional<std::string>> finish(SpakeStarted& started,
                                                                std::span<const std::uint8_t> msg_b,
                                                                std::span<const std::uint8_t> responder_tag) {
  auto key = started.state.finish(msg_b);
  if (!key) return std::unexpected(std::optional<std::string>(std::move(key.error())));
  if (!transcript::verify_confirm(started.ctx, *key, Side::Responder, started.msg_a, msg_b, responder_tag)) {
    // The key is wiped before returning, so an unconfirmed key never leaves this function.
    sodium_memzero(key->data(), key->size());
    return std::unexpected(std::optional<std::string>());
  }
  // The initiator's tag is built over the same two messages the responder's tag was checked
  // against.
  const ConfirmTag tag = transcript::confirm_tag(started.ctx, *key, Side::Initiator, started.msg_a, msg_b);
  return SpakeFinished{started.ctx.responder_key, *key, tag};
}

}  // namespace qel::spake
