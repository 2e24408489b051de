/*
 * Tests the seed-proof labels, hkdf_sha256 against fixed outputs and its length limit, and
 * mesh_key and proof_tag against an independent Python computation. It also tests what a proof tag
 * is bound to, how verify_proof treats near misses, and the codec's rejections, exact boundaries,
 * layout and round trips. The codec cases build raw bytes by hand, so decode_msg is checked
 * against the documented layout and not only against encode_msg.
 */
#include "net/mesh/seedproof.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Reads two hex digits at a time; a trailing odd digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> b) { return identity::hex_lower(b); }

std::string hex(std::string_view text) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes32 filled(std::uint8_t v) {
  Bytes32 b;
  b.fill(v);
  return b;
}

// A secret key from a seed of one repeated byte gives the same public key on every run, and key(1)
// differs from key(2).
identity::PublicKey key(std::uint8_t fill) {
  Bytes32 seed = filled(fill);
  return identity::public_key_of(identity::secret_key_from_bytes(seed));
}

// The dialer gets key(1) and a nonce of 0xd1 bytes; the acceptor gets key(2) and 0xa2 bytes. The
// mesh key is derived from a fixed 20-byte seed for this subnet and epoch, so changing either also
// changes the key.
ProofContext context(std::string subnet = "home", std::uint64_t epoch = 7) {
  Bytes seed(20, 0x5a);
  return ProofContext{subnet, epoch, key(1), key(2), filled(0xd1), filled(0xa2),
                      seedproof::mesh_key(seed, subnet, epoch)};
}

// Runs the independent Python computation and returns its one line of output.
std::string python(const std::string& args) {
  // Runs the script named by QEL_SEEDPROOF_KAT_SCRIPT with the given arguments and collects all of
  // its output.
  std::string cmd = std::string("/usr/bin/python3 ") + QEL_SEEDPROOF_KAT_SCRIPT + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  // Each failure becomes a string that can never equal a hex digest, so the failing EXPECT_EQ
  // shows the reason.
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = pclose(p);
  // A nonzero status from pclose is reported together with whatever the script printed.
  if (rc != 0) return "exit " + std::to_string(rc) + ": " + out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SeedProofLabels, AreFixedAsciiOfTheirLengths) {
  for (auto label : {seedproof::MESH_KEY_LABEL, seedproof::TAG_LABEL, seedproof::DIALER_NAME,
                     seedproof::ACCEPTOR_NAME}) {
    // Each character must be printable ASCII other than space.
    for (char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7f) << label;
  }
  EXPECT_EQ(SeedProofRole::name(SeedProofRole::Dialer).size(), 6u);
  EXPECT_EQ(SeedProofRole::name(SeedProofRole::Acceptor).size(), 8u);
  EXPECT_EQ(SeedProofRole(SeedProofRole::Acceptor).name(), seedproof::ACCEPTOR_NAME);
}

TEST(SeedProofHkdf, Rfc5869Case1) {
  Bytes ikm(22, 0x0b);
  Bytes salt = from_hex("000102030405060708090a0b0c");
  Bytes info = from_hex("f0f1f2f3f4f5f6f7f8f9");
  // Uses a salt and an info, and checks the 42-byte output against a fixed expected hex string.
  auto okm = seedproof::hkdf_sha256(salt, ikm, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(SeedProofHkdf, Rfc5869Case3NoSaltNoInfo) {
  Bytes ikm(22, 0x0b);
  auto okm = seedproof::hkdf_sha256({}, ikm, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // No salt is the default salt of 32 zero bytes.
  Bytes zeros(32, 0);
  // An empty salt and an explicit salt of 32 zero bytes must give equal results.
  EXPECT_EQ(seedproof::hkdf_sha256(zeros, ikm, {}, 42), okm);
}

TEST(SeedProofHkdf, RefusesAnOutputLongerThan255Blocks) {
  Bytes ikm(22, 0x0b);
  // 255 × 32 = 8160 bytes is the largest output accepted; 8161 must be refused.
  EXPECT_FALSE(seedproof::hkdf_sha256({}, ikm, {}, 255 * 32 + 1));
  EXPECT_TRUE(seedproof::hkdf_sha256({}, ikm, {}, 255 * 32));
}

TEST(SeedProofKnownAnswers, MeshKeyMatchesAnIndependentComputation) {
  struct Row {
    const char* name;
    Bytes seed;
    std::string subnet;
    std::uint64_t epoch;
  };
  // The rows cover an ordinary 20-byte seed, an empty seed, a multi-byte UTF-8 name with the top
  // epoch, and an empty name.
  const Row rows[] = {
      {"twenty-byte seed", Bytes(20, 0x11), "home", 1},
      {"empty seed", Bytes{}, "home", 0},
      {"utf-8 name, top epoch", from_hex("000102030405060708090a0b0c0d0e0f10111213"), "caf\xc3\xa9-\xe2\x82\xac",
       UINT64_MAX},
      {"empty name", Bytes(20, 0xff), "", 42},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto ours = seedproof::mesh_key(r.seed, r.subnet, r.epoch);
    // Empty values are passed as '' so the shell still hands the script an argument in that
    // position.
    std::string seed_arg = r.seed.empty() ? "''" : hex(r.seed);
    std::string name_arg = r.subnet.empty() ? "''" : hex(r.subnet);
    EXPECT_EQ(python("mesh_key " + seed_arg + " " + name_arg + " " + std::to_string(r.epoch)), hex(ours));
  }
}

TEST(SeedProofKnownAnswers, ProofTagMatchesAnIndependentComputation) {
  for (SeedProofRole role : {SeedProofRole::Dialer, SeedProofRole::Acceptor}) {
    for (const auto& c : {context("home", 7), context("caf\xc3\xa9", UINT64_MAX)}) {
      SCOPED_TRACE(std::string(SeedProofRole::name(role)) + " " + c.subnet);
      // The role is passed as its numeric value, 0 for the dialer and 1 for the acceptor; every
      // other field is passed in hex or decimal.
      std::string args = "proof_tag " + hex(c.mesh_key) + " " + std::to_string(int(role.value())) + " " +
                         hex(c.subnet) + " " + std::to_string(c.epoch) + " " +
                         hex(identity::public_key_bytes(c.dialer_key)) + " " +
                         hex(identity::public_key_bytes(c.acceptor_key)) + " " + hex(c.dialer_nonce) + " " +
                         hex(c.acceptor_nonce);
      EXPECT_EQ(python(args), hex(seedproof::proof_tag(c, role)));
    }
  }
}

TEST(SeedProofMeshKey, DependsOnSeedSubnetAndEpoch) {
  Bytes seed(20, 0x33);
  auto base = seedproof::mesh_key(seed, "home", 3);
  // The same inputs must give the same key. Each later line changes exactly one input: the seed's
  // last bit, the subnet's last character, or the epoch.
  EXPECT_EQ(seedproof::mesh_key(seed, "home", 3), base);
  Bytes other = seed;
  other.back() ^= 1;
  EXPECT_NE(seedproof::mesh_key(other, "home", 3), base);
  EXPECT_NE(seedproof::mesh_key(seed, "hom", 3), base);
  EXPECT_NE(seedproof::mesh_key(seed, "home", 4), base);
  EXPECT_NE(seedproof::mesh_key({}, "home", 3), base);  // a seed of 0 bytes still gives a key
}

TEST(SeedProofTag, BindsRoleKeysAndNonces) {
  auto c = context();
  auto dialer = seedproof::proof_tag(c, SeedProofRole::Dialer);
  auto acceptor = seedproof::proof_tag(c, SeedProofRole::Acceptor);
  // The two roles' tags differ, and each tag verifies only under its own role.
  EXPECT_NE(dialer, acceptor);
  EXPECT_TRUE(seedproof::verify_proof(c, SeedProofRole::Dialer, dialer));
  EXPECT_FALSE(seedproof::verify_proof(c, SeedProofRole::Acceptor, dialer));
  EXPECT_TRUE(seedproof::verify_proof(c, SeedProofRole::Acceptor, acceptor));

  auto swapped_keys = c;
  std::swap(swapped_keys.dialer_key, swapped_keys.acceptor_key);
  // Swapping the keys, or the nonces, between the roles changes the tag, which shows each value is
  // bound to its position and not merely included.
  EXPECT_NE(seedproof::proof_tag(swapped_keys, SeedProofRole::Dialer), dialer);
  auto swapped_nonces = c;
  std::swap(swapped_nonces.dialer_nonce, swapped_nonces.acceptor_nonce);
  EXPECT_NE(seedproof::proof_tag(swapped_nonces, SeedProofRole::Dialer), dialer);
  auto other_epoch = c;
  other_epoch.epoch += 1;
  EXPECT_NE(seedproof::proof_tag(other_epoch, SeedProofRole::Dialer), dialer);
}

TEST(SeedProofVerify, RefusesEveryNearMiss) {
  auto c = context();
  auto tag = seedproof::proof_tag(c, SeedProofRole::Dialer);
  Bytes good(tag.begin(), tag.end());
  struct Row {
    const char* name;
    Bytes received;
  };
  // Flips one bit at each end of the tag, so a comparison that skipped the first or the last byte
  // would be caught.
  Bytes last_changed = good;
  last_changed.back() ^= 0x01;
  Bytes first_changed = good;
  first_changed.front() ^= 0x80;
  Bytes longer = good;
  longer.push_back(0);
  const Row rows[] = {
      {"31 bytes", Bytes(good.begin(), good.end() - 1)},
      {"33 bytes", longer},
      {"empty", {}},
      {"last byte changed", last_changed},
      {"first byte changed", first_changed},
      {"all zero", Bytes(32, 0)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(seedproof::verify_proof(c, SeedProofRole::Dialer, r.received));
  }
  EXPECT_TRUE(seedproof::verify_proof(c, SeedProofRole::Dialer, good));
}

// --- codec ---

Bytes hello_body(std::uint32_t n, const Bytes& rest) {
  // Builds tag 2, a nonce of 0xab bytes and the count n in big-endian order, then appends rest
  // unchanged, so malformed name data can be spliced in.
  Bytes out{2};
  out.insert(out.end(), 32, 0xab);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Bytes proofs_body(std::uint32_t n, std::size_t entry_bytes) {
  // Builds tag 3 and a count, then entry_bytes bytes of 0x44; whole entries therefore decode to
  // epoch 0x4444444444444444 and a tag of 0x44 bytes.
  Bytes out{3};
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), entry_bytes, 0x44);
  return out;
}

Bytes opaque(std::uint8_t tag, std::size_t len) {
  // A tag byte followed by len bytes of 0x10.
  Bytes out{tag};
  out.insert(out.end(), len, 0x10);
  return out;
}

Bytes lp(const Bytes& b) {
  // Prefixes b with its length as a big-endian u32, the form of one Hello name.
  Bytes out;
  auto n = static_cast<std::uint32_t>(b.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SeedProofCodec, RefusesEveryMalformedMessage) {
  struct Row {
    const char* name;
    Bytes input;
  };
  // Several rows sit one byte past a limit. For example, "proofs count 1 with 80 bytes" reads one
  // 40-byte entry and is then refused for its 40 trailing bytes, while "hello huge count, few
  // names" runs out of bytes after its first name.
  std::vector<Row> rows = {
      {"empty input", {}},
      {"tag 0 with 31 bytes", opaque(0, 31)},
      {"tag 0 with 33 bytes", opaque(0, 33)},
      {"tag 1 with 31 bytes", opaque(1, 31)},
      {"tag 1 with 33 bytes", opaque(1, 33)},
      {"tag 0 alone", {0}},
      {"hello shorter than 36", Bytes(1 + 35, 2)},
      {"hello n=1 and nothing after the count", hello_body(1, {})},
      {"hello name length cut short", hello_body(1, {0, 0, 0})},
      {"hello name longer than the body", hello_body(1, {0, 0, 0, 5, 'a', 'b'})},
      {"hello name not utf-8", hello_body(1, lp({'a', 0xff}))},
      {"hello name with a surrogate", hello_body(1, lp({0xed, 0xa0, 0x80}))},
      {"hello one byte after the last name", hello_body(1, cat(lp(bytes("home")), {0}))},
      {"hello n=0 with a byte after the count", hello_body(0, {0})},
      {"hello huge count, few names", hello_body(0xffffffffu, lp(bytes("a")))},
      {"proofs shorter than 4", {3, 0, 0, 0}},
      {"proofs count 3 with 120 entry bytes", proofs_body(3, 120)},
      {"proofs huge count", proofs_body(0xffffffffu, 80)},
      {"proofs count 1 with 39 bytes", proofs_body(1, 39)},
      {"proofs count 2 with 80 bytes plus one", proofs_body(2, 81)},
      {"proofs count 0 with a byte more", proofs_body(0, 1)},
      {"proofs count 1 with 80 bytes", proofs_body(1, 80)},
  };
  // Every tag from 4 to 255 must be refused, even with a 32-byte body.
  for (int tag = 4; tag <= 255; ++tag) rows.push_back({"unknown tag", opaque(static_cast<std::uint8_t>(tag), 32)});
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.input.empty() ? "" : " tag " + std::to_string(r.input[0])));
    EXPECT_FALSE(seedproof::decode_msg(r.input).has_value());
  }
}

TEST(SeedProofCodec, AcceptsTheExactBoundaries) {
  // A count of 0 with no names is the smallest valid Hello: 1 + 32 + 4 = 37 bytes.
  auto hello = seedproof::decode_msg(hello_body(0, {}));
  ASSERT_TRUE(hello);
  auto* h = std::get_if<SeedProofMsg::Hello>(&hello->body);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->nonce, filled(0xab));
  EXPECT_TRUE(h->subnets.empty());

  auto empty_proofs = seedproof::decode_msg(proofs_body(0, 0));
  ASSERT_TRUE(empty_proofs);
  EXPECT_EQ(*empty_proofs, SeedProofMsg{SeedProofMsg::Proofs{}});

  // A count of 2 with exactly 80 entry bytes is the largest Proofs message accepted.
  auto two = seedproof::decode_msg(proofs_body(2, 80));
  ASSERT_TRUE(two);
  ASSERT_EQ(std::get<SeedProofMsg::Proofs>(two->body).entries.size(), 2u);
  EXPECT_EQ(std::get<SeedProofMsg::Proofs>(two->body).entries[1].epoch, 0x4444444444444444u);

  // An empty name is a name.
  auto empty_name = seedproof::decode_msg(hello_body(1, lp({})));
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(std::get<SeedProofMsg::Hello>(empty_name->body).subnets, std::vector<std::string>{""});
}

TEST(SeedProofCodec, LaysOutEachMessageAsDocumented) {
  SeedProofMsg hello{SeedProofMsg::Hello{filled(1), {"ab", "c"}}};
  Bytes expected = {2};
  expected.insert(expected.end(), 32, 1);
  // After the tag and the 32-byte nonce come the count 2, then "ab" prefixed by length 2, then "c"
  // prefixed by length 1.
  expected = cat(expected, {0, 0, 0, 2, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 1, 'c'});
  EXPECT_EQ(seedproof::encode_msg(hello), expected);

  SeedProofMsg proofs{SeedProofMsg::Proofs{{ProofEntry{0x0102030405060708u, filled(9)}}}};
  // The epoch 0x0102030405060708 is written as bytes 1 to 8, most significant first, followed by
  // the 32 tag bytes.
  Bytes p = {3, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8};
  p.insert(p.end(), 32, 9);
  EXPECT_EQ(seedproof::encode_msg(proofs), p);

  // An opaque message is its tag byte plus 32 value bytes.
  EXPECT_EQ(seedproof::encode_msg(SeedProofMsg{SeedProofMsg::Opaque1{filled(7)}}).size(), 33u);
  EXPECT_EQ(seedproof::encode_msg(SeedProofMsg{SeedProofMsg::Opaque1{filled(7)}})[0], 1);
}

TEST(SeedProofCodec, RoundTripsEveryKind) {
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("subnet-" + std::to_string(i));  // beyond the reservation
  struct Row {
    const char* name;
    SeedProofMsg msg;
  };
  // Repeated names, an empty name and their order must all survive the round trip, as must 100
  // names, more than the decoder reserves up front.
  const Row rows[] = {
      {"opaque 0", {SeedProofMsg::Opaque0{filled(0x01)}}},
      {"opaque 1", {SeedProofMsg::Opaque1{filled(0xfe)}}},
      {"hello without names", {SeedProofMsg::Hello{filled(3), {}}}},
      {"hello with repeated and utf-8 names", {SeedProofMsg::Hello{filled(4), {"b", "a", "b", "caf\xc3\xa9", ""}}}},
      {"hello with 100 names", {SeedProofMsg::Hello{filled(5), many}}},
      {"proofs empty", {SeedProofMsg::Proofs{}}},
      {"proofs one", {SeedProofMsg::Proofs{{ProofEntry{UINT64_MAX, filled(6)}}}}},
      {"proofs two", {SeedProofMsg::Proofs{{ProofEntry{0, filled(7)}, ProofEntry{1, filled(8)}}}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Decoding what was encoded must give back a message equal to the original, field by field.
    auto back = seedproof::decode_msg(seedproof::encode_msg(r.msg));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r.msg);
  }
}

}  // namespace
}  // namespace qel
