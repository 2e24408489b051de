/*
 * Checks the join error type and the join helpers that need no network: each error constructor's
 * class name, text and wait, the mapping from ceremony failures, the default limits, and how this
 * machine's own roster entries are written across subnets.
 */
#include "daemon/pairhost.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

// Each row pairs one constructor with the class name, display text and wait it must give; only the
// rate limit built with a wait (45) reports one, and the busy case built without a wait reports
// none.
TEST(PairJoinError, ClassesTextsAndWaits) {
  struct Row {
    const char* name;
    PairJoinError e;
    const char* cls;
    std::string text;
    std::optional<std::uint64_t> wait;
  };
  const Row rows[] = {
      {"no seed holder", PairJoinError::no_seed_holder("connect failed: x"), "no-seed-holder",
       "no seed-holder found: connect failed: x", std::nullopt},
      {"wrong code", PairJoinError::wrong_code(), "wrong-code", "pairing confirmation failed (wrong code?)",
       std::nullopt},
      {"rate limited with a wait", PairJoinError::rate_limited(45), "rate-limited",
       "rate-limited \u2014 retry in 45s", 45},
      {"busy", PairJoinError::rate_limited(std::nullopt), "rate-limited", "responder busy with another ceremony",
       std::nullopt},
      {"unknown subnet", PairJoinError::unknown_subnet("home"), "unknown-subnet", "responder holds no subnet 'home'",
       std::nullopt},
      {"clock skew", PairJoinError::clock_skew(), "clock-skew",
       "TOTP step rejected \u2014 check this machine's clock", std::nullopt},
      {"other", PairJoinError::other("seed save: disk full"), "other", "seed save: disk full", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.e.class_name(), r.cls);
    EXPECT_EQ(r.e.text(), r.text);
    EXPECT_EQ(r.e.retry_after_secs(), r.wait);
  }
}

// Input and protocol failures keep their text as Other, a rate limit keeps its wait or its lack of
// one, a rejected step becomes clock skew, and a confirmation failure becomes WrongCode whether or
// not it carried a text.
TEST(PairJoinError, FromCeremonyFailures) {
  struct Row {
    const char* name;
    PairError from;
    PairJoinError to;
  };
  const Row rows[] = {
      {"io", PairError::io("read len: reset"), PairJoinError::other("read len: reset")},
      {"protocol", PairError::protocol("expected Seed, got Abort"), PairJoinError::other("expected Seed, got Abort")},
      {"abort 2", PairError::rate_limited(30), PairJoinError::rate_limited(30)},
      {"abort 1", PairError::rate_limited(std::nullopt), PairJoinError::rate_limited(std::nullopt)},
      {"abort 3", PairError::step_rejected(), PairJoinError::clock_skew()},
      {"abort 4", PairError::unknown_subnet("home"), PairJoinError::unknown_subnet("home")},
      {"spake failure text is dropped", PairError::confirmation_failed("bad element"), PairJoinError::wrong_code()},
      {"tag mismatch", PairError::confirmation_failed(), PairJoinError::wrong_code()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(PairJoinError::from(r.from), r.to);
  }
}

TEST(PairHost, DefaultLimitsAndNotice) {
  // A default JoinOptions must carry the header's constants, and its meet limits a seven-second
  // probe timeout.
  const pairhost::JoinOptions o;
  EXPECT_EQ(o.ceremony_timeout, std::chrono::seconds(60));
  EXPECT_EQ(o.rotation_retry_delay, std::chrono::milliseconds(1200));
  EXPECT_EQ(o.meet_retry_delay, std::chrono::milliseconds(500));
  EXPECT_EQ(o.meet_deadline, std::chrono::seconds(75));
  EXPECT_EQ(o.meet.probe_timeout, std::chrono::seconds(7));
  EXPECT_EQ(pairhost::ROTATED_NOTICE, "(code had just rotated \u2014 accepted against the previous step)");
}

TEST(PairHost, OwnEntriesInEverySubnetShareLastSeenAndEpoch) {
  SubnetStore subnets;
  const std::array<std::uint8_t, SEED_LEN> seed{};
  ASSERT_TRUE(subnets.create("home", seed, 1).has_value());
  ASSERT_TRUE(subnets.create("work", seed, 2).has_value());
  RosterStore roster;
  // An older own entry with a higher lease epoch is replaced all the same.
  roster.set_member("work", "aa", "old", "old", json_record::Json("x"), "1", 99);
  // The own entry in work replaces the older one rather than sitting beside it, so two members
  // remain, one per subnet held.
  pairhost::upsert_self_entries(roster, subnets, "aa", 1'700'000'010);
  ASSERT_EQ(roster.members.size(), 2u);
  for (const auto& m : roster.members) {
    SCOPED_TRACE(m.subnet);
    EXPECT_EQ(m.pubkey_hex, "aa");
    // last_seen is kept as the decimal text of the time passed in.
    EXPECT_EQ(m.last_seen, "1700000010");
    // The first member's epoch is the reference, not a fixed number, since the epoch comes from
    // the epoch file; what is checked is that every subnet gets the same one.
    EXPECT_EQ(m.lease_epoch, roster.members[0].lease_epoch);
    EXPECT_FALSE(m.address.has_value());
  }
}

}  // namespace
}  // namespace qel
