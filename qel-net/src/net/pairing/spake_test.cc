#include "net/pairing/spake.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "net/pairing/testing/python.h"

namespace qel::spake {
namespace {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t K>
std::array<std::uint8_t, K> arr(std::string_view hex) {
  auto b = from_hex(hex);
  std::array<std::uint8_t, K> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

std::string hex(std::span<const std::uint8_t> b) { return identity::hex_lower(b); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

identity::PublicKey key_from_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return identity::public_key_of(identity::secret_key_from_bytes(seed));
}

TranscriptContext sample_ctx(std::string subnet = "home") {
  return TranscriptContext{std::move(subnet), 0x1122334455667788, 56'000, key_from_seed(1), key_from_seed(2)};
}

TEST(Spake, PasswordScalarKnownAnswers) {
  struct Row {
    const char* name;
    Bytes pw;
    const char* w;
  };
  const Row rows[] = {
      {"pw", text("pw"), "cf090b60384cb818b12c8d972dfbaf910c0c7295c5cfe560e508f5f062f3960f"},
      {"bytes", Bytes{0x00, 0x01, 0xfe, 0xff}, "e86622bb57ea0f6f9f963354f2973a43a9e981901a478e6478682374441b0c04"},
      {"empty", Bytes{}, "8f9a0740eed9b9410a9624867bf3927f2bb0ace55dd20d8a55482865826f0d0d"},
      {"password", text("password"), "471b4e67302ba4f03b095c8acdfadf9f32977a1baac193085aa11b161b97c507"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hex(password_scalar(row.pw)), row.w);
  }
}

TEST(Spake, FullExchangeKnownAnswers) {
  const auto x = arr<32>("25184061a70b1142f1a9f043a52cf7033dc308b5a0a32e42b003ecd59c2ac605");
  const auto y = arr<32>("9fb5e845084e0cbe27ac8b4d3af139b33f3f8a047d4234e2d45d33c5cd367b0f");
  struct Row {
    const char* pw;
    const char* id_a;
    const char* id_b;
    const char* msg_a;
    const char* msg_b;
    const char* key;
  };
  const Row rows[] = {
      {"password", "", "", "416fc960df73c9cf8ed7198b0c9534e2e96a5984bfc5edc023fd24dacf371f2af9",
       "42354e97b88406922b1df4bea1d7870f17aed3dba7c720b313edae315b00959309",
       "a480bca13fa04464bb644f10e340125e96c9494f7399fef7c2bda67eb0fdf06d"},
      // Distinct identities: the only vectors that tell idA from idB.
      {"hunter2", "alice", "bob", "41d67b859546805032d5f11a182fdfc904d1028c8938dff1655334ddb1947dea63",
       "4244384fe5e63620d0ea7d72732dd9c813da6797835d53a8ca6306a6910604ea52",
       "e8ee9706d8fc0146ee2ac7ab58dae575bbc37730631751718afc073d48cd3681"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pw);
    auto a = Exchange::start_with_scalar(Role::A, text(row.pw), text(row.id_a), text(row.id_b), x);
    auto b = Exchange::start_with_scalar(Role::B, text(row.pw), text(row.id_a), text(row.id_b), y);
    EXPECT_EQ(hex(a.message()), row.msg_a);
    EXPECT_EQ(hex(b.message()), row.msg_b);
    auto ka = a.finish(b.message());
    auto kb = b.finish(a.message());
    ASSERT_TRUE(ka.has_value()) << ka.error();
    ASSERT_TRUE(kb.has_value()) << kb.error();
    EXPECT_EQ(hex(*ka), row.key);
    EXPECT_EQ(hex(*kb), row.key);
  }
}

TEST(Spake, EqualCodesAgreeOtherCodesDisagreeWithoutError) {
  const auto id_a = text("ida"), id_b = text("idb");
  auto a = Exchange::start(Role::A, text("123456"), id_a, id_b);
  auto b = Exchange::start(Role::B, text("123456"), id_a, id_b);
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);

  auto a2 = Exchange::start(Role::A, text("123456"), id_a, id_b);
  auto b2 = Exchange::start(Role::B, text("123456 "), id_a, id_b);  // a trailing blank is another code
  auto ka2 = a2.finish(b2.message());
  auto kb2 = b2.finish(a2.message());
  ASSERT_TRUE(ka2 && kb2);
  EXPECT_NE(*ka2, *kb2);
  EXPECT_NE(*ka, *ka2);  // a fresh scalar per run
}

TEST(Spake, PeerElementRefusals) {
  const auto id = text("");
  const auto pw = text("code");
  std::vector<std::pair<std::string, Bytes>> rows;
  auto with_b = [](const Bytes& elem) {
    Bytes m(1 + elem.size());
    m[0] = 'B';
    std::copy(elem.begin(), elem.end(), m.begin() + 1);
    return m;
  };
  auto honest = Exchange::start(Role::B, pw, id, id);
  Bytes good(honest.message().begin(), honest.message().end());
  rows.push_back({"empty", {}});
  rows.push_back({"32 bytes", Bytes(good.begin(), good.end() - 1)});
  Bytes longer = good;
  longer.push_back(0);
  rows.push_back({"34 bytes", longer});
  Bytes same = good;
  same[0] = 'A';
  rows.push_back({"same side", same});
  Bytes sym = good;
  sym[0] = 'S';
  rows.push_back({"symmetric side", sym});
  const char* bad_points[] = {
      // the eight small-order points (the identity among them)
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      // non-canonical encodings of the identity
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0100000000000000000000000000000000000000000000000000000000000080",
      // not on the curve (y = 2)
      "0200000000000000000000000000000000000000000000000000000000000000",
  };
  for (const char* p : bad_points) rows.push_back({p, with_b(from_hex(p))});
  // Mixed order: the base point plus a point of order 8, and of order 2.
  const auto base = arr<32>("5866666666666666666666666666666666666666666666666666666666666666");
  for (const char* t : {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    std::array<std::uint8_t, 32> mixed{};
    const auto torsion = arr<32>(t);
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), base.data(), torsion.data()), 0);
    rows.push_back({std::string("B + ") + t, with_b(Bytes(mixed.begin(), mixed.end()))});
  }
  // Y* = w*N makes the shared point the identity.
  {
    const auto w = password_scalar(pw);
    std::array<std::uint8_t, 32> wn{};
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(wn.data(), w.data(), N.data()), 0);
    rows.push_back({"w*N", with_b(Bytes(wn.begin(), wn.end()))});
  }
  for (const auto& [name, msg] : rows) {
    SCOPED_TRACE(name);
    auto a = Exchange::start(Role::A, pw, id, id);
    auto k = a.finish(msg);
    EXPECT_FALSE(k.has_value());
  }
  // Our own element sent back to us.
  auto a = Exchange::start(Role::A, pw, id, id);
  Bytes reflected(a.message().begin(), a.message().end());
  reflected[0] = 'B';
  auto k = a.finish(reflected);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error(), "spake2 peer element reflects our own");
  // One finish per exchange.
  auto a2 = Exchange::start(Role::A, pw, id, id);
  EXPECT_TRUE(a2.finish(good).has_value());
  auto again = a2.finish(good);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "spake2 exchange already finished");
}

TEST(Spake, StartAndFinishCheckTheSeedHoldersTag) {
  const auto ctx = sample_ctx();
  auto started = start(ctx, "4711");
  ASSERT_EQ(started.msg_a.size(), MSG_LEN);
  auto holder = Exchange::start(Role::B, transcript::password("4711"), transcript::identity(ctx, Side::Initiator),
                                transcript::identity(ctx, Side::Responder));
  const Bytes msg_b(holder.message().begin(), holder.message().end());
  auto k = holder.finish(started.msg_a);
  ASSERT_TRUE(k.has_value());
  const auto good_tag = transcript::confirm_tag(ctx, *k, Side::Responder, started.msg_a, msg_b);

  auto bad_tag = good_tag;
  bad_tag[31] ^= 1;
  auto copy = start(ctx, "4711");
  // A tag that does not verify: failure without text.
  auto refused = finish(started, msg_b, bad_tag);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().has_value());
  // A SPAKE2 failure: failure with the library's text.
  auto broken = finish(copy, Bytes{'B'}, good_tag);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), std::optional<std::string>("spake2 message has length 1, not 33"));

  auto fresh = start(ctx, "4711");
  auto holder2 = Exchange::start(Role::B, transcript::password("4711"), transcript::identity(ctx, Side::Initiator),
                                 transcript::identity(ctx, Side::Responder));
  const Bytes msg_b2(holder2.message().begin(), holder2.message().end());
  auto k2 = holder2.finish(fresh.msg_a);
  ASSERT_TRUE(k2.has_value());
  auto done = finish(fresh, msg_b2, transcript::confirm_tag(ctx, *k2, Side::Responder, fresh.msg_a, msg_b2));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->key, *k2);
  EXPECT_EQ(done->responder_key, ctx.responder_key);
  EXPECT_EQ(done->initiator_tag, transcript::confirm_tag(ctx, *k2, Side::Initiator, fresh.msg_a, msg_b2));
}

// The reference peer: python3-spake2 0.8 as Debian ships it.
constexpr const char* kPeer = R"PY(
import sys, hashlib
from spake2 import SPAKE2_A, SPAKE2_B
from spake2.parameters.ed25519 import ParamsEd25519
h = bytes.fromhex
mode = sys.argv[1]
if mode == "MN":
    print(ParamsEd25519.M.to_bytes().hex())
    print(ParamsEd25519.N.to_bytes().hex())
    sys.exit(0)
pw, ida, idb = h(sys.argv[2]), h(sys.argv[3]), h(sys.argv[4])
if mode == "B":
    b = SPAKE2_B(pw, idA=ida, idB=idb)
    mb = b.start()
    key = b.finish(h(sys.argv[5]))
    print(mb.hex())
    print(key.hex())
else:
    seed = h(sys.argv[5])
    a = SPAKE2_A(pw, idA=ida, idB=idb, entropy_f=lambda n: hashlib.shake_256(seed).digest(n))
    print(a.start().hex())
    if len(sys.argv) > 6:
        print(a.finish(h(sys.argv[6])).hex())
)PY";

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
  return out;
}

TEST(SpakeInterop, BlindingPointsAreTheReferencePeers) {
  auto out = pairing::testing::run_python(kPeer, {"MN"});
  ASSERT_TRUE(out.has_value()) << "python3-spake2 not usable through /usr/bin/python3";
  EXPECT_EQ(lines(*out), (std::vector<std::string>{hex(M), hex(N)}));
}

// Both directions, with the ceremony's real identities: equal codes give
// equal keys, other codes other keys and no error on either side.
TEST(SpakeInterop, BothWaysWithTranscriptIdentities) {
  struct Row {
    const char* name;
    std::string ours;
    std::string theirs;
    std::string subnet;
  };
  const Row rows[] = {
      {"same code", "482913", "482913", "home"},
      {"unicode subnet", "c\xc3\xb6" "de", "c\xc3\xb6" "de", "st\xc3\xbc" "be"},
      {"empty code", "", "", "x"},
      {"other code", "482913", "482914", "home"},
      {"trailing blank", "482913", "482913 ", "home"},
  };
  int seed = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto ctx = sample_ctx(row.subnet);
    const std::string id_a = hex(transcript::identity(ctx, Side::Initiator));
    const std::string id_b = hex(transcript::identity(ctx, Side::Responder));
    const bool equal = row.ours == row.theirs;

    // Ours as A, the reference as B.
    auto started = start(ctx, row.ours);
    auto out = pairing::testing::run_python(kPeer, {"B", hex(text(row.theirs)), id_a, id_b, hex(started.msg_a)});
    ASSERT_TRUE(out.has_value());
    auto l = lines(*out);
    ASSERT_EQ(l.size(), 2u);
    auto key = started.state.finish(from_hex(l[0]));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(hex(*key) == l[1], equal);

    // The reference as A, ours as B (as the test seed holder plays it).
    const std::string entropy = hex(text("seed" + std::to_string(seed++)));
    auto first = pairing::testing::run_python(kPeer, {"A", hex(text(row.theirs)), id_a, id_b, entropy});
    ASSERT_TRUE(first.has_value());
    auto msg_a = lines(*first);
    ASSERT_EQ(msg_a.size(), 1u);
    auto b = Exchange::start(Role::B, text(row.ours), from_hex(id_a), from_hex(id_b));
    auto kb = b.finish(from_hex(msg_a[0]));
    ASSERT_TRUE(kb.has_value()) << kb.error();
    auto second = pairing::testing::run_python(kPeer, {"A", hex(text(row.theirs)), id_a, id_b, entropy, hex(b.message())});
    ASSERT_TRUE(second.has_value());
    auto l2 = lines(*second);
    ASSERT_EQ(l2.size(), 2u);
    EXPECT_EQ(l2[0], msg_a[0]);
    EXPECT_EQ(hex(*kb) == l2[1], equal);
  }
}

}  // namespace
}  // namespace qel::spake
