/*
 * Tests the joiner's side of the pairing ceremony by running `wire::join_ceremony` against a
 * scripted seed holder over a loopback connection. `run_ceremony` runs both sides at once and
 * gathers three things: the joiner's result, what the holder logged, and the order of states
 * reported through `on_state`. Each test changes one part of the `HolderScript` or `JoinerRun` and
 * then checks the error, the last state reached, whether the joiner sent an Abort, and that the
 * stores stay empty unless the ceremony succeeds.
 */
#include "net/pairing/ceremony.h"

#include <gtest/gtest.h>

#include "net/endpoint.h"
#include "net/pairing/testing/frames.h"
#include "net/pairing/testing/loopback.h"
#include "net/pairing/testing/seed_holder.h"

namespace qel {
namespace {

using pairing::testing::HolderLog;
using pairing::testing::HolderScript;
using pairing::testing::HolderStep;
using pairing::testing::Loopback;
using quic::Task;

constexpr std::uint64_t kNow = 1'700'000'010;  // step 56,666,667
// Matches `wire::ceremony_step(kNow, 0)`, as the `{kNow, 0, 56'666'667}` row of
// `PairStep.Arithmetic` confirms.
constexpr std::uint64_t kStep = kNow / 30;

// What one run produced: the joiner's result, the holder's log and the joiner's states in the
// order they were entered.
struct Outcome {
  std::optional<PairResult<void>> result;  // nullopt: the limit passed first
  HolderLog holder;
  std::vector<JoinerState> states;
};

// Joiner-side settings for one run; a test copies the defaults and overrides only the field under
// test.
struct JoinerRun {
  std::string code = "482913";
  std::uint64_t now = kNow;
  std::uint64_t k = 0;
  std::optional<Intro> intro = Intro{"desk", "mid-1"};
  // Long enough that only `SilentHolderIsCutOffByTheCallersLimit`, which lowers it to 300 ms, can
  // hit the limit.
  std::chrono::milliseconds limit{20'000};
  // Defaults to the real linger, so the wrong-code test checks that the production wait is enough
  // for the Abort to arrive.
  std::chrono::milliseconds linger = std::chrono::milliseconds(ABORT_LINGER);
};

// One ceremony between the joiner and a scripted holder on loopback. The
// joiner's connection is closed as soon as the ceremony ends, as the driver
// drops it, so whatever the holder logs it received in time.
Outcome run_ceremony(Loopback& net, SubnetStore& subnets, RosterStore& roster, HolderScript script, JoinerRun run = {}) {
  Outcome out;
  // Blocks until the holder and the joiner have both finished; the holder's log is the value of
  // the whole run.
  out.holder = net.rt().block_on([&]() -> Task<HolderLog> {
    auto [joiner_conn, holder_conn] = co_await net.connect();
    // Returns a dummy int so `run_both` has a value from each side; only the holder's value
    // (`both.first`) is kept.
    auto joiner = [&](quic::Connection conn) -> Task<int> {
      CeremonyOptions opts;
      opts.abort_linger = run.linger;
      opts.on_state = [&](JoinerState s) { out.states.push_back(s); };
      auto own = endpoint::public_key(net.joiner());
      // `with_timeout` yields nullopt when `run.limit` passes first, and that nullopt is stored as
      // is in `out.result`.
      out.result = co_await quic::with_timeout(
          run.limit, wire::join_ceremony(conn, own, "home", run.code, subnets, roster, run.now, run.k, run.intro, opts));
      // Closes as soon as the ceremony ends, so the holder sees only frames the joiner got
      // acknowledged in time.
      conn.close(0, "done");
      co_return 0;
    };
    auto both = co_await pairing::testing::run_both(
        pairing::testing::serve_one(holder_conn, net.holder().id(), std::move(script)), joiner(joiner_conn));
    co_return both.first;
  }());
  return out;
}

// The entries and the tombstone carry an empty subnet; the success test checks that the merge
// fills in "home".
RosterSnapshot sample_snapshot() {
  RosterSnapshot snap;
  snap.entries.push_back(RosterEntry{"aa", "", "holder", "m-h", json_strict::Json::parse(R"({"id":"x"})"), "170", 4});
  snap.entries.push_back(RosterEntry{"bb", "", "peer", "m-p", std::nullopt, "160", 2});
  snap.tombstones.push_back(SnapshotTombstone{"cc", "150"});
  return snap;
}

// Traced rows: now=59 gives step 1, which is not above k=1, so 0; now=60, k=1 gives 2-1=1;
// UINT64_MAX shows the division cannot overflow.
TEST(PairStep, Arithmetic) {
  struct Row {
    std::uint64_t now, k, step;
  };
  const Row rows[] = {{59, 1, 0}, {29, 1, 0}, {90, 0, 3}, {0, 0, 0}, {0, 1, 0}, {60, 1, 1}, {89, 0, 2},
                      {kNow, 0, 56'666'667}, {kNow, 1, 56'666'666}, {UINT64_MAX, 0, UINT64_MAX / 30}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.now) + " k=" + std::to_string(r.k));
    EXPECT_EQ(wire::ceremony_step(r.now, r.k), r.step);
  }
}

TEST(PairRemoteKey, InvalidIdIsAProtocolError) {
  quic::EndpointId bad;
  bad.bytes[0] = 2;  // y = 2 has no x on the curve
  EXPECT_EQ(wire::key_of_id(bad).error(), PairError::protocol("invalid remote id: invalid ed25519 public key"));
}

// Besides the stores, checks the full state sequence: on success `SendAbort` never appears.
TEST(PairCeremony, SuccessFillsTheStores) {
  Loopback net;
  SubnetStore subnets;
  RosterStore roster;
  HolderScript script;
  script.roster = sample_snapshot();
  script.accepted_steps = {kStep};
  auto out = run_ceremony(net, subnets, roster, script);
  ASSERT_TRUE(out.result.has_value());
  ASSERT_TRUE(out.result->has_value()) << out.result->error() << " / holder: " << out.holder.error;
  ASSERT_TRUE(out.holder.hello.has_value());
  // The Hello carries the subnet name, the step from `ceremony_step` and the intro unchanged.
  EXPECT_EQ(*out.holder.hello, (PairMsg::Hello{"home", kStep, Intro{"desk", "mid-1"}}));
  EXPECT_EQ(out.holder.confirm_ok, true);
  EXPECT_FALSE(out.holder.joiner_abort.has_value());
  ASSERT_EQ(subnets.subnets.size(), 1u);
  EXPECT_EQ(subnets.subnets[0].name, "home");
  EXPECT_EQ(subnets.subnets[0].seed_hex, "0102030405060708090a0b0c0d0e0f1011121314");
  EXPECT_EQ(subnets.subnets[0].epoch, 7u);
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_EQ(roster.members[0], (RosterEntry{"aa", "home", "holder", "m-h", json_strict::Json::parse(R"({"id":"x"})"), "170", 4}));
  EXPECT_EQ(roster.members[1].subnet, "home");
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0], (Tombstone{"cc", "home", "150"}));
  EXPECT_EQ(out.states, (std::vector<JoinerState>{JoinerState::OpenStream, JoinerState::SendHello,
                                                  JoinerState::AwaitAnnounce, JoinerState::SendSpake1,
                                                  JoinerState::AwaitSpake2, JoinerState::SendConfirm,
                                                  JoinerState::AwaitDone, JoinerState::AwaitSeed,
                                                  JoinerState::Finished}));
}

// now=90 gives step 3 (90/30); a default script sends no roster, so the merge adds no members.
TEST(PairCeremony, HelloWithoutIntroAndSeedWithoutSnapshot) {
  Loopback net;
  SubnetStore subnets;
  RosterStore roster;
  JoinerRun run;
  run.intro = std::nullopt;
  run.now = 90;
  auto out = run_ceremony(net, subnets, roster, HolderScript{}, run);
  ASSERT_TRUE(out.result && out.result->has_value());
  EXPECT_EQ(*out.holder.hello, (PairMsg::Hello{"home", 3, std::nullopt}));
  EXPECT_EQ(subnets.subnets.size(), 1u);
  EXPECT_TRUE(roster.members.empty());
}

TEST(PairCeremony, SubnetAlreadyHeldKeepsItsSeedAndStillMerges) {
  Loopback net;
  SubnetStore subnets;
  // Epoch 99 makes any overwrite by the received seed or epoch visible in the comparison with
  // `before`.
  const TotpSeed old_seed{};
  ASSERT_TRUE(subnets.create("home", old_seed, 99).has_value());
  const auto before = subnets;
  RosterStore roster;
  HolderScript script;
  script.roster = sample_snapshot();
  auto out = run_ceremony(net, subnets, roster, script);
  ASSERT_TRUE(out.result && out.result->has_value());
  // `create` keeps the existing subnet, yet the roster below is still merged.
  EXPECT_EQ(subnets, before);
  EXPECT_EQ(roster.members.size(), 2u);
}

// The seed holder's tag was made with another code: the joiner sends Abort
// 6 value 0 and the holder receives it even though the joiner's connection
// is dropped right after the ceremony returns.
TEST(PairCeremony, WrongCodeSendsAbortSixThatArrives) {
  struct Row {
    const char* name;
    std::string joiner_code;
    bool wrong_tag;
  };
  // The second row shows the code is not trimmed; the third keeps the right code but has the
  // holder send a bad tag.
  const Row rows[] = {{"other code", "482914", false},
                      {"code with a trailing blank", "482913 ", false},
                      {"tampered tag", "482913", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Loopback net;
    SubnetStore subnets;
    RosterStore roster;
    HolderScript script;
    script.wrong_tag = row.wrong_tag;
    script.roster = sample_snapshot();
    JoinerRun run;
    run.code = row.joiner_code;
    auto out = run_ceremony(net, subnets, roster, script, run);
    ASSERT_TRUE(out.result.has_value());
    ASSERT_FALSE(out.result->has_value());
    EXPECT_EQ(out.result->error(), PairError::confirmation_failed());
    // The Abort arrives despite the close in `run_ceremony`, because the joiner lingers until it
    // is acknowledged.
    EXPECT_EQ(out.holder.joiner_abort, (std::pair<std::uint8_t, std::uint64_t>{6, 0})) << out.holder.error;
    EXPECT_EQ(out.states.back(), JoinerState::SendAbort);
    EXPECT_TRUE(subnets.subnets.empty());
    EXPECT_TRUE(roster.members.empty());
  }
}

// The holder accepts the Confirm but answers Done false; the joiner reports `confirmation_failed`
// and sends no Abort of its own.
TEST(PairCeremony, DoneFalseIsConfirmationFailedWithoutAbort) {
  Loopback net;
  SubnetStore subnets;
  RosterStore roster;
  HolderScript script;
  script.done_byte = 0;
  auto out = run_ceremony(net, subnets, roster, script);
  ASSERT_TRUE(out.result && !out.result->has_value());
  EXPECT_EQ(out.result->error(), PairError::confirmation_failed());
  EXPECT_EQ(out.holder.confirm_ok, true);
  EXPECT_FALSE(out.holder.joiner_abort.has_value());
  EXPECT_TRUE(subnets.subnets.empty());
}

// At each of the three points where the joiner awaits a reply, the holder's reply is replaced by
// every Abort code and by two wrong frames. Each case checks how the frame maps to a `PairError`
// and which state the joiner stopped in.
TEST(PairCeremony, AbortsAndWrongKindsAtEachStep) {
  struct Where {
    HolderStep at;
    JoinerState state;
    const char* wanted;
  };
  const Where wheres[] = {{HolderStep::Hello, JoinerState::AwaitAnnounce, "Announce"},
                          {HolderStep::Spake1, JoinerState::AwaitSpake2, "Spake2"},
                          {HolderStep::Confirm, JoinerState::AwaitDone, "Done"}};
  struct Code {
    std::uint8_t code;
    std::uint64_t value;
    PairError want;
  };
  // Codes 5 and 6 both map to `confirmation_failed`; codes outside the known set, such as 0 and 9,
  // become protocol errors that name the code.
  const Code codes[] = {
      {1, 0, PairError::rate_limited(std::nullopt)}, {2, 45, PairError::rate_limited(45)},
      {3, 0, PairError::step_rejected()},            {4, 0, PairError::unknown_subnet("home")},
      {5, 0, PairError::confirmation_failed()},      {6, 0, PairError::confirmation_failed()},
      {0, 0, PairError::protocol("unknown abort reason 0")},
      {9, 0, PairError::protocol("unknown abort reason 9")},
  };
  // One loopback serves every case, while each case gets fresh stores and a fresh script.
  Loopback net;
  for (const auto& where : wheres) {
    std::vector<std::pair<Bytes, PairError>> cases;
    for (const auto& c : codes) cases.push_back({wire::encode_abort(c.code, c.value), c.want});
    cases.push_back({wire::encode_confirm(ConfirmTag{}),
                     PairError::protocol(std::string("expected ") + where.wanted + ", got Confirm")});
    // A single byte 8 is a frame whose tag is not known.
    cases.push_back({Bytes{8}, PairError::protocol("unknown frame tag 8")});
    for (const auto& [body, want] : cases) {
      SCOPED_TRACE(std::string(joiner_state_name(where.state)) + ": " + want.describe());
      SubnetStore subnets;
      RosterStore roster;
      HolderScript script;
      script.replace = std::pair{where.at, body};
      auto out = run_ceremony(net, subnets, roster, script);
      ASSERT_TRUE(out.result && !out.result->has_value());
      EXPECT_EQ(out.result->error(), want);
      EXPECT_EQ(out.states.back(), where.state);
      // On an Abort or a wrong frame the joiner just returns; only a tag mismatch makes it send an
      // Abort.
      EXPECT_FALSE(out.holder.joiner_abort.has_value());
      EXPECT_TRUE(subnets.subnets.empty());
      EXPECT_TRUE(roster.members.empty());
    }
  }
}

// After Done true only a Seed is allowed, so an Abort in its place is reported as a wrong kind
// rather than as `rate_limited`.
TEST(PairCeremony, AbortInPlaceOfSeedIsNotTranslated) {
  Loopback net;
  SubnetStore subnets;
  RosterStore roster;
  HolderScript script;
  script.replace = std::pair{HolderStep::Done, wire::encode_abort(2, 45)};
  auto out = run_ceremony(net, subnets, roster, script);
  ASSERT_TRUE(out.result && !out.result->has_value());
  EXPECT_EQ(out.result->error(), PairError::protocol("expected Seed, got Abort"));
  EXPECT_EQ(out.states.back(), JoinerState::AwaitSeed);
  EXPECT_TRUE(subnets.subnets.empty());
}

// A holder whose code has just rotated: the code shown in the previous step
// is accepted when the joiner steps back one (k = 1), not otherwise.
TEST(PairCeremony, CodeOfThePreviousStepNeedsTheStepBack) {
  // The holder's code depends on the step. So the previous step's code works only when the
  // joiner's Hello names that step.
  auto code_for = [](std::uint64_t step) { return std::to_string(step % 1'000'000); };
  HolderScript script;
  script.code_for_step = code_for;
  script.accepted_steps = {kStep, kStep - 1};
  const std::string previous_code = code_for(kStep - 1);
  Loopback net;
  {
    SubnetStore subnets;
    RosterStore roster;
    JoinerRun run;
    run.code = previous_code;
    auto out = run_ceremony(net, subnets, roster, script, run);
    ASSERT_TRUE(out.result && !out.result->has_value());
    EXPECT_EQ(out.result->error(), PairError::confirmation_failed());
    // With k=0 the Hello names `kStep`, whose code differs, so confirmation fails.
    EXPECT_EQ(out.holder.hello->step, kStep);
  }
  {
    SubnetStore subnets;
    RosterStore roster;
    JoinerRun run;
    run.code = previous_code;
    run.k = 1;
    auto out = run_ceremony(net, subnets, roster, script, run);
    ASSERT_TRUE(out.result && out.result->has_value()) << out.result->error();
    EXPECT_EQ(out.holder.hello->step, kStep - 1);
    EXPECT_EQ(subnets.subnets.size(), 1u);
  }
  {
    SubnetStore subnets;
    RosterStore roster;
    JoinerRun run;
    // kStep-2 is not in `accepted_steps`, so the holder refuses the step.
    run.k = 2;  // a step the holder does not accept
    auto out = run_ceremony(net, subnets, roster, script, run);
    ASSERT_TRUE(out.result && !out.result->has_value());
    EXPECT_EQ(out.result->error(), PairError::step_rejected());
  }
}

TEST(PairCeremony, SilentHolderIsCutOffByTheCallersLimit) {
  Loopback net;
  SubnetStore subnets;
  RosterStore roster;
  HolderScript script;
  // The holder reads the Hello and never answers, so only the caller's limit ends the ceremony.
  script.silent = true;
  JoinerRun run;
  run.limit = std::chrono::milliseconds(300);
  auto out = run_ceremony(net, subnets, roster, script, run);
  // nullopt means the limit passed, not that the ceremony failed.
  EXPECT_FALSE(out.result.has_value());
  ASSERT_TRUE(out.holder.hello.has_value());
  EXPECT_EQ(out.states.back(), JoinerState::AwaitAnnounce);
  EXPECT_TRUE(subnets.subnets.empty());
  EXPECT_TRUE(roster.members.empty());
}

TEST(PairCeremony, EmptyFrameFromTheHolderIsRefused) {
  Loopback net;
  SubnetStore subnets;
  RosterStore roster;
  HolderScript script;
  // An empty replacement body is sent as a frame of length 0, which the joiner's reader refuses.
  script.replace = std::pair{HolderStep::Spake1, Bytes{}};  // a frame of length 0
  auto out = run_ceremony(net, subnets, roster, script);
  ASSERT_TRUE(out.result && !out.result->has_value());
  EXPECT_EQ(out.result->error(), PairError::protocol("frame length 0 out of range"));
}

}  // namespace
}  // namespace qel
