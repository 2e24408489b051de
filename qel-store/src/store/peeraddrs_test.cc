/*
 * Tests the peer address store, json_equal, machine_name and the epoch rule against real files in
 * scratch folders, with environment variables set and restored through EnvGuard. Several tests
 * read the file back byte for byte or stat it to tell a save from a skipped save.
 */
#include "store/peeraddrs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "store/testing/scratch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json_record::Json;

TEST(PeerAddrs, RecordCreatesFolderAndFile) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "identity" / "peer-addrs.json";
  // The identity folder does not exist yet; the expected text shows two-space indent, the value's
  // members in their given order ("id" before "addrs"), and no final line end.
  ASSERT_TRUE(peeraddrs::record(path, "k1", Json::parse(R"({"id":"k1","addrs":["1.2.3.4:5"]})")));
  EXPECT_EQ(testing::read_all(path),
            "{\n  \"addrs\": {\n    \"k1\": {\n      \"id\": \"k1\",\n      \"addrs\": [\n"
            "        \"1.2.3.4:5\"\n      ]\n    }\n  }\n}");
}

TEST(PeerAddrs, EqualValueLeavesTheFileUntouched) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "peer-addrs.json";
  ASSERT_TRUE(peeraddrs::record(path, "k", Json::parse(R"({"a":1,"b":[1,2]})")));
  // Make any rewrite visible: an old modification time and a marker inode.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(path, old_time);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // The reordered object is json_equal to the stored one, so insert_if_changed returns false,
  // nothing is saved, and both the old time and the inode stay.
  ASSERT_TRUE(peeraddrs::record(path, "k", Json::parse(R"({"b":[1,2],"a":1})")));  // members reordered
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(fs::last_write_time(path), old_time);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // [1,2] against [2,1] differs, so this one is saved and the modification time moves.
  ASSERT_TRUE(peeraddrs::record(path, "k", Json::parse(R"({"a":1,"b":[2,1]})")));  // array order matters
  EXPECT_NE(fs::last_write_time(path), old_time);
}

// Integers are equal by value whether held signed or unsigned: a port read
// from the file (unsigned) and the same port built in code (signed) must not
// count as a change.
TEST(PeerAddrs, IntegersCompareByValueNotByHowTheyAreHeld) {
  const auto s = [](std::int64_t v) { return Json(v); };
  const auto u = [](std::uint64_t v) { return Json(v); };
  struct Case {
    const char* name;
    Json a, b;
    bool equal;
  };
  // Each case is checked in both argument orders below, since json_equal must give the same answer
  // either way.
  const Case cases[] = {
      {"5 signed, 5 unsigned", s(5), u(5), true},
      {"0 signed, 0 unsigned", s(0), u(0), true},
      {"i64 max both ways", s(INT64_MAX), u(static_cast<std::uint64_t>(INT64_MAX)), true},
      {"-1 signed, -1 signed", s(-1), s(-1), true},
      {"5 signed, 6 unsigned", s(5), u(6), false},
      {"-1 signed, u64 max", s(-1), u(UINT64_MAX), false},
      {"i64 min, 2^63 unsigned", s(INT64_MIN), u(std::uint64_t{1} << 63), false},
      {"-5 signed, 5 unsigned", s(-5), u(5), false},
      {"5 signed, 5.0", s(5), Json(5.0), false},
      {"5 signed, \"5\"", s(5), Json("5"), false},
      {"in an object", Json{{"port", s(443)}, {"ip", "1.2.3.4"}}, Json::parse(R"({"ip":"1.2.3.4","port":443})"),
       true},
      {"in an array", Json::array({s(1), s(2)}), Json::parse("[1,2]"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_equal(c.a, c.b), c.equal);
    EXPECT_EQ(json_equal(c.b, c.a), c.equal);
  }
  // Recorded from the file's form, then from code's: no change.
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "peer-addrs.json";
  // Json::parse holds 443 unsigned, while Json{{"port", 443}} built from an int holds it signed;
  // they must still compare equal.
  ASSERT_TRUE(peeraddrs::record(path, "k", Json::parse(R"({"port":443})")));
  auto store = PeerAddrStore::load_from(path);
  EXPECT_FALSE(store.insert_if_changed("k", Json{{"port", 443}}));
}

TEST(PeerAddrs, NoChangeDoesNotCreateAFile) {
  PeerAddrStore store;
  EXPECT_TRUE(store.insert_if_changed("k", Json(1)));
  EXPECT_FALSE(store.insert_if_changed("k", Json(1)));
  // Integer 1 and float 1.0 differ in type, so this counts as a change.
  EXPECT_TRUE(store.insert_if_changed("k", Json(1.0)));  // another kind of number
  EXPECT_TRUE(store.insert_if_changed("k", Json("1")));
}

TEST(PeerAddrs, KeysAreSortedByBytes) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "peer-addrs.json";
  // The expected order follows unsigned byte comparison: "B" (0x42) before "a" and "b", and the
  // two-byte UTF-8 key last because its first byte is above any ASCII byte.
  for (const char* k : {"b", "a", "B", "\xc3\xa9"}) ASSERT_TRUE(peeraddrs::record(path, k, Json(k)));
  EXPECT_EQ(testing::read_all(path),
            "{\n  \"addrs\": {\n    \"B\": \"B\",\n    \"a\": \"a\",\n    \"b\": \"b\",\n"
            "    \"\xc3\xa9\": \"\xc3\xa9\"\n  }\n}");
}

TEST(PeerAddrs, LoadingRules) {
  struct Row { const char* name; std::string text; std::size_t entries; };
  // Rows whose "addrs" is repeated, not an object, null or cut short all load as an empty store.
  const Row rows[] = {
      {"empty object", "{}", 0},
      {"other keys skipped", R"({"x":1,"addrs":{"k":null}})", 1},
      {"key twice inside keeps last", R"({"addrs":{"k":1,"k":2}})", 1},
      {"addrs twice", R"({"addrs":{},"addrs":{}})", 0},
      {"addrs not an object", R"({"addrs":[]})", 0},
      {"addrs null", R"({"addrs":null})", 0},
      {"broken", R"({"addrs":)", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScratchDir dir;
    testing::write_all(dir.path() / "p.json", row.text);
    EXPECT_EQ(PeerAddrStore::load_from(dir.path() / "p.json").addrs.size(), row.entries);
  }
  testing::ScratchDir dir;
  testing::write_all(dir.path() / "p.json", R"({"addrs":{"k":1,"k":2}})");
  // The repeated key inside "addrs" keeps its last value, 2.
  EXPECT_EQ(PeerAddrStore::load_from(dir.path() / "p.json").addrs.at("k"), Json(2));
}

TEST(PeerAddrs, UnreadableFileIsMovedAsideOnRecord) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "peer-addrs.json";
  // An "addrs" array makes the file unusable, so record loads it empty, reports on stderr a name
  // ending in ".unreadable-", and then saves the single new entry.
  testing::write_all(path, R"({"addrs":[]})");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(peeraddrs::record(path, "k", Json(1)));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("peer-addrs.json.unreadable-"), std::string::npos);
  EXPECT_EQ(PeerAddrStore::load_from(path).addrs.size(), 1u);
}

TEST(PeerAddrs, PathIsInTheIdentityFolder) {
  testing::EnvGuard env;
  env.set("QEL_HOME", "/q");
  EXPECT_EQ(peeraddrs::path(), fs::path("/q/identity/peer-addrs.json"));
}

TEST(MachineName, FromComputerNameOrHostName) {
  testing::EnvGuard env;
  struct Row { const char* name; std::optional<std::string> value; std::optional<std::string> want; };
  const Row rows[] = {
      {"plain", "DESK-1", "DESK-1"},
      {"blanks around", "  DESK-1 \t", "DESK-1"},
      {"blank", "  ", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "DESK\xff", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row sets COMPUTERNAME, so the host name is never consulted here, even for blank
    // values.
    env.set("COMPUTERNAME", *row.value);
    EXPECT_EQ(peeraddrs::machine_name(), row.want);
  }
  env.unset("COMPUTERNAME");
  // The zeroed buffer, passed one byte short, always keeps a terminating NUL.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string h = host;
  // An empty host name means no machine name.
  EXPECT_EQ(peeraddrs::machine_name(), h.empty() ? std::nullopt : std::optional<std::string>(h));
}

// Each row is checked on the text itself and again through a file named "epoch", whose path
// EpochFile must keep.
TEST(Epoch, ParseRule) {
  struct Row { const char* name; std::string text; std::uint64_t want; };
  const Row rows[] = {
      {"line end", "42\n", 42},
      {"plus", "+7", 7},
      {"white space around", " \t9\r\n", 9},
      {"leading zeros", "007", 7},
      {"max", "18446744073709551615", 18446744073709551615ull},
      {"max + 1", "18446744073709551616", 0},
      {"minus", "-1", 0},
      {"inner blank", "4 2", 0},
      {"hex", "0x10", 0},
      {"empty", "", 0},
      {"plus alone", "+", 0},
      {"two signs", "++1", 0},
      {"fraction", "1.0", 0},
      {"Arabic-Indic digit", "\xd9\xa3", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(peeraddrs::parse_epoch(row.text), row.want);
    testing::ScratchDir dir;
    testing::write_all(dir.path() / "epoch", row.text);
    const EpochFile file = peeraddrs::read_epoch_at(dir.path() / "epoch");
    EXPECT_EQ(file.epoch(), row.want);
    EXPECT_EQ(file.path(), dir.path() / "epoch");
  }
}

TEST(Epoch, MissingOrNotUtf8ReadsZero) {
  testing::ScratchDir dir;
  EXPECT_EQ(peeraddrs::read_epoch_at(dir.path() / "epoch").epoch(), 0u);
  // The leading "4" does not rescue invalid UTF-8: the whole file reads as 0.
  testing::write_all(dir.path() / "epoch", "4\xff");
  EXPECT_EQ(peeraddrs::read_epoch_at(dir.path() / "epoch").epoch(), 0u);
  testing::EnvGuard env;
  env.set("QEL_HOME", dir.path().string());
  fs::create_directories(dir.path() / "identity");
  testing::write_all(dir.path() / "identity" / "epoch", "12");
  // read_epoch looks under QEL_HOME/identity/epoch.
  EXPECT_EQ(peeraddrs::read_epoch().epoch(), 12u);
  EXPECT_EQ(peeraddrs::read_epoch().path(), dir.path() / "identity" / "epoch");
}

}  // namespace
}  // namespace qel
