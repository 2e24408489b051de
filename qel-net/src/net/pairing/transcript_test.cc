/*
 * Checks the transcript encoding against hand-built bytes, so any change in layout or field order
 * breaks a test. One fixed context is used throughout: subnet "home", announce 0x0102030405060708,
 * step 9, and keys derived from seeds filled with 1 and 2. The local be32 and add helpers rebuild
 * the expected bytes independently of transcript.cc. The tests cover the labels, the password
 * passthrough, the identity layout, the effect of each field, the side and the message order on
 * the tag, rejection of altered or wrong-length tags, and one tag recomputed with libsodium's
 * one-shot HMAC.
 */
#include "net/pairing/transcript.h"

#include <sodium.h>

#include <gtest/gtest.h>

namespace qel::transcript {
namespace {

// Deterministic test keys: a 32-byte seed with every byte set to fill, so fill 1 and fill 2 give
// two distinct fixed keys.
identity::PublicKey key_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return identity::public_key_of(identity::secret_key_from_bytes(seed));
}

// Announce 0x0102030405060708 encodes as bytes 1 through 8, and step 9 as seven zeros then 9;
// IdentityLayout spells both out.
TranscriptContext ctx() { return TranscriptContext{"home", 0x0102030405060708, 9, key_from_seed(1), key_from_seed(2)}; }

Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

void add(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void add(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

TEST(Transcript, LabelsAndSideNames) {
  EXPECT_EQ(side_name(Side::Initiator), "initiator");
  EXPECT_EQ(side_name(Side::Responder), "responder");
  EXPECT_NE(side_name(Side::Initiator), side_name(Side::Responder));
  for (std::string_view label : {PAIRING_ID_LABEL, PAIRING_CONFIRM_LABEL, INITIATOR_NAME, RESPONDER_NAME}) {
    // Every label byte must be printable ASCII without spaces, so every machine hashes the same
    // bytes.
    for (char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7f) << label;
  }
}

TEST(Transcript, PasswordIsTheCodeByteForByte) {
  // Spaces and case are kept with no normalisation, and an empty code gives an empty password.
  EXPECT_EQ(password(" Ab1 "), (Bytes{' ', 'A', 'b', '1', ' '}));
  EXPECT_TRUE(password("").empty());
}

TEST(Transcript, IdentityLayout) {
  const auto c = ctx();
  Bytes want;
  add(want, PAIRING_ID_LABEL);
  add(want, be32(9));
  add(want, "initiator");
  add(want, be32(4));
  add(want, "home");
  add(want, be32(8));
  add(want, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  add(want, be32(8));
  add(want, Bytes{0, 0, 0, 0, 0, 0, 0, 9});
  // Both endpoint keys are length-prefixed with 32.
  add(want, be32(32));
  add(want, c.initiator_key.bytes());
  add(want, be32(32));
  add(want, c.responder_key.bytes());
  EXPECT_EQ(identity(c, Side::Initiator), want);
  // The two identities differ only in the side name.
  auto a = identity(c, Side::Initiator);
  auto b = identity(c, Side::Responder);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The side name follows the 22-byte ID label and its 4-byte prefix, so it occupies bytes 26 to
    // 34. These nine bytes are the only place the two identities may differ.
    const bool in_name = i >= 26 && i < 35;
    if (!in_name) {
      EXPECT_EQ(a[i], b[i]) << i;
    }
  }
  EXPECT_NE(a, b);
}

TEST(Transcript, ConfirmTagsBindSideOrderAndEveryField) {
  const auto c = ctx();
  const Bytes key(32, 7), msg_a{'A', 1}, msg_b{'B', 2};
  const auto ti = confirm_tag(c, key, Side::Initiator, msg_a, msg_b);
  const auto tr = confirm_tag(c, key, Side::Responder, msg_a, msg_b);
  // Each change below must alter the tag: the side, swapping A and B, announce, step, one subnet
  // letter, swapping the two keys, and a different HMAC key.
  EXPECT_NE(ti, tr);
  EXPECT_NE(confirm_tag(c, key, Side::Initiator, msg_b, msg_a), ti);
  EXPECT_NE(confirm_tag(c, key, Side::Responder, msg_b, msg_a), tr);
  auto other = c;
  other.announce += 1;
  EXPECT_NE(confirm_tag(other, key, Side::Initiator, msg_a, msg_b), ti);
  other = c;
  other.step += 1;
  EXPECT_NE(confirm_tag(other, key, Side::Initiator, msg_a, msg_b), ti);
  other = c;
  other.subnet = "homf";
  EXPECT_NE(confirm_tag(other, key, Side::Initiator, msg_a, msg_b), ti);
  std::swap(other.initiator_key, other.responder_key);
  // The subnet is restored, so only the swapped keys differ from c.
  other.subnet = c.subnet;
  EXPECT_NE(confirm_tag(other, key, Side::Initiator, msg_a, msg_b), ti);
  EXPECT_NE(confirm_tag(c, Bytes(32, 8), Side::Initiator, msg_a, msg_b), ti);

  EXPECT_TRUE(verify_confirm(c, key, Side::Responder, msg_a, msg_b, tr));
  // The initiator's tag must not pass as the responder's.
  EXPECT_FALSE(verify_confirm(c, key, Side::Responder, msg_a, msg_b, ti));
  auto flipped = tr;
  flipped[0] ^= 0x80;
  EXPECT_FALSE(verify_confirm(c, key, Side::Responder, msg_a, msg_b, flipped));
  // A 31-byte prefix of a valid tag and a 33-byte extension of it must both fail, on length alone.
  EXPECT_FALSE(verify_confirm(c, key, Side::Responder, msg_a, msg_b, std::span(tr).first(31)));
  Bytes longer(tr.begin(), tr.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_confirm(c, key, Side::Responder, msg_a, msg_b, longer));
}

// An independent computation of one tag (HMAC over the documented layout),
// so a reordered field inside confirm_tag shows.
TEST(Transcript, ConfirmTagLayout) {
  const auto c = ctx();
  // msg_a has 3 bytes and msg_b has 1, giving the prefixes 00 00 00 03 and 00 00 00 01 below; the
  // side name, announce, step and keys go in unprefixed.
  const Bytes key(32, 3), msg_a{'A', 1, 2}, msg_b{'B'};
  Bytes input;
  add(input, PAIRING_CONFIRM_LABEL);
  add(input, "responder");
  add(input, be32(3));
  add(input, msg_a);
  add(input, be32(1));
  add(input, msg_b);
  add(input, be32(4));
  add(input, "home");
  add(input, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  add(input, Bytes{0, 0, 0, 0, 0, 0, 0, 9});
  add(input, c.initiator_key.bytes());
  add(input, c.responder_key.bytes());
  ConfirmTag want{};
  // The one-shot HMAC needs libsodium initialised here, while confirm_tag readies it itself
  // through Mac.
  ASSERT_GE(sodium_init(), 0);
  crypto_auth_hmacsha256(want.data(), input.data(), input.size(), key.data());
  EXPECT_EQ(confirm_tag(c, key, Side::Responder, msg_a, msg_b), want);
}

}  // namespace
}  // namespace qel::transcript
