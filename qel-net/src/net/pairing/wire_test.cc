/*
 * Checks the pairing wire layer against exact bytes and exact error texts. Pure bodies go straight
 * into wire::decode_msg. The joiner's four encoders are checked for their bytes and for what they
 * decode back to. The seed holder's bodies come from the test helpers BodyBuilder and
 * pairing::testing::encode_*, since the joiner side has no encoders for them. Snapshot merging is
 * checked against an in-memory RosterStore. The stream tests run read_msg, write_msg and
 * send_abort over a Loopback connection, where leftover bytes and a finished send side show how
 * reads line up frame by frame.
 */
#include "net/pairing/wire.h"

#include <gtest/gtest.h>

#include "net/pairing/testing/frames.h"
#include "net/pairing/testing/loopback.h"

namespace qel {
namespace {

using pairing::testing::BodyBuilder;
using quic::Task;

// Worked example: tag 0x01, then the lp subnet (length 00 00 00 04, then "home"), then step
// 56,000,000 = 0x03567E00 as a big-endian u64. That is 1 + 4 + 4 + 8 = 17 bytes. No intro is
// written, so the body ends at the step.
TEST(PairWire, HelloExampleIsSeventeenBytes) {
  const Bytes want = {0x01, 0x00, 0x00, 0x00, 0x04, 'h', 'o', 'm', 'e', 0x00, 0x00, 0x00, 0x00, 0x03, 0x56, 0x7e, 0x00};
  EXPECT_EQ(wire::encode_hello("home", 56'000'000, std::nullopt), want);
}

// Each joiner encoder's output must decode to the same message, including a Hello whose subnet is
// a two-byte UTF-8 sequence and an Abort whose value fills all eight bytes.
TEST(PairWire, JoinerEncodersRoundTripThroughTheDecoder) {
  ConfirmTag tag{};
  // i * 7 stays at most 217 for i up to 31, so every tag byte fits in a u8 without wrapping.
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes msg = {0x41, 1, 2, 3};
  struct Row {
    const char* name;
    Bytes body;
    PairMsg want;
  };
  const Row rows[] = {
      {"hello without intro", wire::encode_hello("home", 5, std::nullopt), {PairMsg::Hello{"home", 5, std::nullopt}}},
      {"hello with intro", wire::encode_hello("h\xc3\xa9", 7, Intro{"desk", "abc"}),
       {PairMsg::Hello{"h\xc3\xa9", 7, Intro{"desk", "abc"}}}},
      {"spake1", wire::encode_spake1(msg), {PairMsg::Spake1{msg}}},
      {"confirm", wire::encode_confirm(tag), {PairMsg::Confirm{tag}}},
      {"abort", wire::encode_abort(6, 0), {PairMsg::Abort{6, 0}}},
      {"abort value", wire::encode_abort(2, 0x0102030405060708), {PairMsg::Abort{2, 0x0102030405060708}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = wire::decode_msg(row.body);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, row.want);
  }
  // Abort is tag 0, code 6, then value 0 as eight zero bytes: 10 bytes in all.
  EXPECT_EQ(wire::encode_abort(6, 0), (Bytes{0, 6, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Confirm is the tag byte plus the 32 tag bytes, with no length prefix.
  EXPECT_EQ(wire::encode_confirm(tag).size(), 1 + TAG_LEN);
}

TEST(PairWire, DecodesTheSeedHoldersMessages) {
  ConfirmTag tag{};
  tag[0] = 9;
  TotpSeed seed{};
  seed[19] = 0xff;
  RosterSnapshot snap;
  // Snapshot entries carry an empty subnet, because decode leaves it empty and only
  // merge_roster_snapshot fills it in.
  snap.entries.push_back(RosterEntry{"aa", "", "desk", "m1", json_strict::Json::parse(R"({"id":"x","addrs":[]})"), "100", 3});
  snap.entries.push_back(RosterEntry{"bb", "", "", "", std::nullopt, "", 0});
  snap.tombstones.push_back(SnapshotTombstone{"cc", "99"});
  struct Row {
    const char* name;
    Bytes body;
    PairMsg want;
  };
  // "announce with extra bytes" shows that trailing bytes after the last field are dropped. "done
  // 2" shows that any nonzero ok byte means true. "seed without snapshot" decodes to an empty
  // RosterSnapshot rather than an absent one.
  const Row rows[] = {
      {"announce", pairing::testing::encode_announce(77), {PairMsg::Announce{77}}},
      {"announce with extra bytes", BodyBuilder().u8(2).u64(77).raw("tail").bytes(), {PairMsg::Announce{77}}},
      {"spake2", pairing::testing::encode_spake2(Bytes{0x42, 5}, tag), {PairMsg::Spake2{Bytes{0x42, 5}, tag}}},
      {"done 0", pairing::testing::encode_done(0), {PairMsg::Done{false}}},
      {"done 1", pairing::testing::encode_done(1), {PairMsg::Done{true}}},
      {"done 2 is true", pairing::testing::encode_done(2), {PairMsg::Done{true}}},
      {"seed without snapshot", pairing::testing::encode_seed(seed, 4, std::nullopt),
       {PairMsg::Seed{seed, 4, RosterSnapshot{}}}},
      {"seed with snapshot", pairing::testing::encode_seed(seed, 4, snap), {PairMsg::Seed{seed, 4, snap}}},
      {"hello ending after the step", BodyBuilder().u8(1).lp("home").u64(3).bytes(),
       {PairMsg::Hello{"home", 3, std::nullopt}}},
      {"abort 255", BodyBuilder().u8(0).u8(255).u64(1).bytes(), {PairMsg::Abort{255, 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = wire::decode_msg(row.body);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, row.want);
  }
}

// Every refusal here must be a Protocol error whose text matches exactly. A different kind, or a
// changed wording, fails the row.
TEST(PairWire, RefusalsCarryTheirExactTexts) {
  const std::string bad_utf8 = "\xc3\x28";
  TotpSeed seed{};
  // The Seed fields up to the snapshot: tag 7, a 20-byte all-zero seed, and epoch 1.
  auto seed_prefix = [&] { return BodyBuilder().u8(7).raw(seed).u64(1); };
  // An entry count of 1 followed by the three text fields that come before the address.
  auto entry_until_addr = [&](BodyBuilder b) { return b.u32(1).lp("pk").lp("label").lp("mid"); };
  struct Row {
    const char* name;
    Bytes body;
    std::string text;
  };
  // "hello with one byte after the step" fails even though trailing bytes are normally ignored.
  // After the step, any remaining byte begins the optional intro, so one byte is too short for its
  // u32 length. "seed one byte of snapshot" fails the same way. "field of 65537 in a short body"
  // yields out of range, not truncated, because the length limit is tested before the bytes are
  // looked for. A huge entry or tombstone count ends as "frame truncated" once the body runs out.
  const Row rows[] = {
      {"empty body", {}, "frame truncated"},
      {"tag 8", {8}, "unknown frame tag 8"},
      {"tag 255", {255}, "unknown frame tag 255"},
      {"hello with one byte after the step", BodyBuilder().u8(1).lp("home").u64(3).u8(0).bytes(), "frame truncated"},
      {"hello subnet", BodyBuilder().u8(1).lp(bad_utf8).u64(3).bytes(), "subnet name not utf-8"},
      {"hello label", BodyBuilder().u8(1).lp("h").u64(3).lp(bad_utf8).lp("m").bytes(), "intro label not utf-8"},
      {"hello machine id", BodyBuilder().u8(1).lp("h").u64(3).lp("l").lp(bad_utf8).bytes(),
       "intro machine id not utf-8"},
      {"hello lp past the end", BodyBuilder().u8(1).u32(5).raw("home").bytes(), "frame truncated"},
      {"field of 65537 in a short body", BodyBuilder().u8(3).u32(65'537).raw("ab").bytes(), "field length out of range"},
      {"field length 2^32-1", BodyBuilder().u8(3).u32(0xffffffff).bytes(), "field length out of range"},
      {"announce short", BodyBuilder().u8(2).u32(1).bytes(), "frame truncated"},
      {"spake2 short tag", BodyBuilder().u8(4).lp("A").raw(std::string(31, 'x')).bytes(), "frame truncated"},
      {"confirm short", BodyBuilder().u8(5).raw(std::string(31, 'x')).bytes(), "frame truncated"},
      {"done empty", {6}, "frame truncated"},
      {"abort without value", BodyBuilder().u8(0).u8(1).bytes(), "frame truncated"},
      {"seed short", BodyBuilder().u8(7).raw(std::string(19, 's')).bytes(), "frame truncated"},
      {"seed one byte of snapshot", seed_prefix().u8(0).bytes(), "frame truncated"},
      {"roster pubkey", seed_prefix().u32(1).lp(bad_utf8).bytes(), "roster pubkey not utf-8"},
      {"roster label", seed_prefix().u32(1).lp("pk").lp(bad_utf8).bytes(), "roster label not utf-8"},
      {"roster machine_id", seed_prefix().u32(1).lp("pk").lp("l").lp(bad_utf8).bytes(), "roster machine_id not utf-8"},
      {"roster address", entry_until_addr(seed_prefix()).lp("{nope").bytes(), "roster address not json"},
      {"roster address two values", entry_until_addr(seed_prefix()).lp("1 2").bytes(), "roster address not json"},
      {"roster last_seen", entry_until_addr(seed_prefix()).u32(0).lp(bad_utf8).bytes(), "roster last_seen not utf-8"},
      {"roster lease epoch short", entry_until_addr(seed_prefix()).u32(0).lp("1").u32(0).bytes(), "frame truncated"},
      {"tombstone pubkey", seed_prefix().u32(0).u32(1).lp(bad_utf8).bytes(), "tombstone pubkey not utf-8"},
      {"tombstone stamp", seed_prefix().u32(0).u32(1).lp("pk").lp(bad_utf8).bytes(), "tombstone stamp not utf-8"},
      {"entry count beyond the body", seed_prefix().u32(0xffffffff).bytes(), "frame truncated"},
      {"tombstone count beyond the body", seed_prefix().u32(0).u32(0xffffffff).lp("pk").lp("1").bytes(),
       "frame truncated"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = wire::decode_msg(row.body);
    // On an unexpected success the kind name is printed, since there is no error to show.
    ASSERT_FALSE(got.has_value()) << got->kind_name();
    EXPECT_EQ(got.error(), PairError::protocol(row.text));
  }
}

// An empty address lp (u32 0) gives an entry with no address, rather than a JSON parse error. The
// final u32(0) is the tombstone count.
TEST(PairWire, SnapshotEntryWithEmptyAddressHasNone) {
  TotpSeed seed{};
  auto body = BodyBuilder().u8(7).raw(seed).u64(1).u32(1).lp("pk").lp("l").lp("m").u32(0).lp("5").u64(2).u32(0).bytes();
  auto got = wire::decode_msg(body);
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto* s = got->get<PairMsg::Seed>();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->roster.entries.size(), 1u);
  EXPECT_EQ(s->roster.entries[0], (RosterEntry{"pk", "", "l", "m", std::nullopt, "5", 2}));
}

TEST(PairWire, AbortCodesMapToErrors) {
  struct Row {
    std::uint8_t code;
    std::uint64_t value;
    PairError want;
  };
  // Code 1 drops its value and code 2 keeps it as the retry seconds. Code 4 reports the joiner's
  // own subnet ("mine") and never the value. Codes 5 and 6 both become a confirmation failure
  // without text. Codes 0 and anything above 6 are Protocol errors that name the code.
  const Row rows[] = {
      {0, 5, PairError::protocol("unknown abort reason 0")},
      {1, 30, PairError::rate_limited(std::nullopt)},
      {2, 30, PairError::rate_limited(30)},
      {3, 9, PairError::step_rejected()},
      {4, 9, PairError::unknown_subnet("mine")},
      {5, 9, PairError::confirmation_failed()},
      {6, 0, PairError::confirmation_failed()},
      {7, 0, PairError::protocol("unknown abort reason 7")},
      {255, 0, PairError::protocol("unknown abort reason 255")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.code));
    EXPECT_EQ(wire::abort_to_error(row.code, row.value, "mine"), row.want);
  }
}

TEST(PairWire, KindNamesAndUnexpected) {
  const std::pair<PairMsg, std::string_view> rows[] = {
      {{PairMsg::Hello{}}, "Hello"},   {{PairMsg::Announce{}}, "Announce"}, {{PairMsg::Spake1{}}, "Spake1"},
      {{PairMsg::Spake2{}}, "Spake2"}, {{PairMsg::Confirm{}}, "Confirm"},   {{PairMsg::Done{}}, "Done"},
      {{PairMsg::Seed{}}, "Seed"},     {{PairMsg::Abort{}}, "Abort"},
  };
  for (const auto& [msg, name] : rows) EXPECT_EQ(msg.kind_name(), name);
  // The text uses the kind name of the message received, not its fields.
  EXPECT_EQ(wire::unexpected("Seed", PairMsg{PairMsg::Abort{3, 0}}), PairError::protocol("expected Seed, got Abort"));
}

// The expected state shows how upsert and tombstones combine. "aa" keeps its stored entry, lease
// epoch 9, over the snapshot's 3. "bb" is appended with the subnet set to "home". The tombstone
// "dd" is appended while member "dd" stays. The existing tombstone "ee" keeps its "old" stamp and
// is not duplicated.
TEST(PairWire, MergeUpsertsEntriesAndAddsTombstonesWithoutTouchingMembers) {
  RosterStore store;
  store.members.push_back(RosterEntry{"aa", "home", "kept", "m", std::nullopt, "1", 9});
  store.members.push_back(RosterEntry{"dd", "home", "gone?", "m", std::nullopt, "1", 0});
  store.tombstones.push_back(Tombstone{"ee", "home", "old"});
  RosterSnapshot snap;
  snap.entries.push_back(RosterEntry{"aa", "", "newer?", "m", std::nullopt, "2", 3});  // smaller epoch: kept
  snap.entries.push_back(RosterEntry{"bb", "", "new", "m2", std::nullopt, "2", 1});
  snap.tombstones.push_back(SnapshotTombstone{"dd", "stamp"});
  snap.tombstones.push_back(SnapshotTombstone{"ee", "newer"});
  wire::merge_roster_snapshot(store, "home", snap);
  ASSERT_EQ(store.members.size(), 3u);
  EXPECT_EQ(store.members[0], (RosterEntry{"aa", "home", "kept", "m", std::nullopt, "1", 9}));
  EXPECT_EQ(store.members[1].label, "gone?");  // a tombstone leaves the member in place
  EXPECT_EQ(store.members[2], (RosterEntry{"bb", "home", "new", "m2", std::nullopt, "2", 1}));
  ASSERT_EQ(store.tombstones.size(), 2u);
  EXPECT_EQ(store.tombstones[0], (Tombstone{"ee", "home", "old"}));
  EXPECT_EQ(store.tombstones[1], (Tombstone{"dd", "home", "stamp"}));
}

// Frames over a real stream: the length is checked before the body is read,
// so an over-long length leaves the following bytes where they are.
TEST(PairWireStream, LengthIsCheckedBeforeTheBodyIsRead) {
  pairing::testing::Loopback net;
  auto texts = net.rt().block_on([](pairing::testing::Loopback& n) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto [joiner, holder] = co_await n.connect();
    auto bi = co_await joiner.open_bi();
    if (!bi) co_return out;
    // read_msg refuses 65,537 without consuming a body. The next four bytes, a zero length, are
    // then read as the following frame's length and refused too.
    Bytes raw = BodyBuilder().u32(65'537).u32(0).bytes();  // too long, then a zero length
    // Body size is 1 + 8 + (65,536 − 9) = 65,536, exactly PAIR_MAX_FRAME, the largest accepted.
    Bytes big = BodyBuilder().u8(2).u64(11).raw(std::string(PAIR_MAX_FRAME - 9, 'x')).bytes();
    for (const Bytes& body : {pairing::testing::encode_announce(7), big}) {
      Bytes framed = BodyBuilder().u32(static_cast<std::uint32_t>(body.size())).raw(body).bytes();
      raw.insert(raw.end(), framed.begin(), framed.end());
    }
    // Declares 20 body bytes but supplies 5. After finish, the body read fails at the stream's
    // end.
    Bytes cut = BodyBuilder().u32(20).raw("short").bytes();
    raw.insert(raw.end(), cut.begin(), cut.end());
    (void)co_await bi->send.write_all(raw);
    (void)bi->send.finish();
    auto in = co_await holder.accept_bi();
    if (!in) co_return out;
    // Six reads: two length refusals, two Announces, a short body, then the end of the stream,
    // which fails while reading the length.
    for (int i = 0; i < 6; ++i) {
      auto m = co_await wire::read_msg(in->recv);
      // Every successful read in this stream is an Announce, so the get is not null here.
      if (m) out.push_back(std::string(m->kind_name()) + " " + std::to_string(m->get<PairMsg::Announce>()->value));
      else out.push_back(m.error().describe());
    }
    co_return out;
  }(net));
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "protocol: frame length 65537 out of range");
  EXPECT_EQ(texts[1], "protocol: frame length 0 out of range");
  EXPECT_EQ(texts[2], "Announce 7");
  EXPECT_EQ(texts[3], "Announce 11");  // 65,536 bytes is accepted
  EXPECT_EQ(texts[4].rfind("io: read body: ", 0), 0u) << texts[4];
  EXPECT_EQ(texts[5].rfind("io: read len: ", 0), 0u) << texts[5];
}

TEST(PairWireStream, WriteMsgFramesAndSendAbortFinishes) {
  pairing::testing::Loopback net;
  auto got = net.rt().block_on([](pairing::testing::Loopback& n) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto [joiner, holder] = co_await n.connect();
    auto bi = co_await joiner.open_bi();
    if (!bi) co_return out;
    auto hello = wire::encode_hello("home", 1, std::nullopt);
    // write_msg leaves the send side open, so the Abort after it can still be written.
    out.push_back((co_await wire::write_msg(bi->send, hello)) ? "ok" : "failed");
    out.push_back((co_await wire::send_abort(bi->send, 6, 0)) ? "ok" : "failed");
    // send_abort has finished the send side, so this write fails at its first step, the length.
    auto again = co_await wire::write_msg(bi->send, hello);
    // 15 characters keep just "io: write len: ", since the rest of the text comes from the stream.
    out.push_back(again ? "ok" : again.error().describe().substr(0, 15));
    auto in = co_await holder.accept_bi();
    if (!in) co_return out;
    for (int i = 0; i < 3; ++i) {
      auto m = co_await wire::read_msg(in->recv);
      out.push_back(m ? std::string(m->kind_name()) : m.error().describe().substr(0, 14));
    }
    co_return out;
  }(net));
  // The reader sees Hello, then Abort, then the end of the stream. The failed third write delivers
  // nothing.
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok", "io: write len: ", "Hello", "Abort", "io: read len: "}));
}

}  // namespace
}  // namespace qel
