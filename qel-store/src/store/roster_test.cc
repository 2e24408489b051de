/*
 * Exercises the roster store against real files in scratch folders. It checks the exact bytes
 * written, byte-identical round trips, and which malformed files load as empty. It also checks
 * that unusable files are set aside before a save, and the in-memory rules of upsert, set_member
 * and tombstone.
 */
#include "store/roster.h"

#include <gtest/gtest.h>

#include "store/testing/scratch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json_record::Json;

// A 64-character string of one repeated character, used wherever a key or machine id of that
// length is needed.
std::string hex64(char c) { return std::string(64, c); }

// Fixed machine id, no address and a fixed last_seen, so entries differ only in key, subnet, epoch
// and label; the default label "pc" shows which entry survived an upsert.
RosterEntry entry(std::string key, std::string subnet, std::uint64_t epoch, std::string label = "pc") {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), hex64('e'), std::nullopt, "1700000000", epoch};
}

TEST(Roster, MissingFileLoadsEmptyAndSaveCreatesFolder) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "identity" / "roster.json";
  // A missing file is not an error: it equals a default-constructed store.
  RosterStore store = RosterStore::load_from(path);
  EXPECT_EQ(store, RosterStore{});
  ASSERT_TRUE(store.save_to(path));
  // Empty lists are still written out, and nothing follows the closing brace.
  EXPECT_EQ(testing::read_all(path), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
  // The identity folder created by save has owner-only permissions, with every group and other bit
  // cleared.
  EXPECT_EQ(fs::status(dir.path() / "identity").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Roster, ExactFileFormAndByteIdenticalRoundTrip) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "roster.json";
  RosterStore store;
  // The label mixes escaped non-ASCII bytes with quotes, the address has keys out of alphabetical
  // order and a nested array, and the epoch is the largest 64-bit value; all must survive writing.
  store.set_member("home", hex64('a'), "caf\xc3\xa9 \"pc\"", hex64('b'), Json::parse(R"({"z":1,"a":[true,null]})"),
                   "1700000001", 18446744073709551615ull);
  // This member has no address, so its "address" key must be missing from the output rather than
  // written as null.
  store.set_member("home", hex64('c'), "", "", std::nullopt, "0", 0);
  store.tombstone("home", hex64('d'), "stamp-1");
  ASSERT_TRUE(store.save_to(path));
  const std::string want =
      "{\n"
      "  \"members\": [\n"
      "    {\n"
      "      \"pubkey_hex\": \"" + hex64('a') + "\",\n"
      "      \"subnet\": \"home\",\n"
      "      \"label\": \"caf\xc3\xa9 \\\"pc\\\"\",\n"
      "      \"machine_id\": \"" + hex64('b') + "\",\n"
      "      \"address\": {\n"
      "        \"z\": 1,\n"
      "        \"a\": [\n"
      "          true,\n"
      "          null\n"
      "        ]\n"
      "      },\n"
      "      \"last_seen\": \"1700000001\",\n"
      "      \"lease_epoch\": 18446744073709551615\n"
      "    },\n"
      "    {\n"
      "      \"pubkey_hex\": \"" + hex64('c') + "\",\n"
      "      \"subnet\": \"home\",\n"
      "      \"label\": \"\",\n"
      "      \"machine_id\": \"\",\n"
      "      \"last_seen\": \"0\",\n"
      "      \"lease_epoch\": 0\n"
      "    }\n"
      "  ],\n"
      "  \"tombstones\": [\n"
      "    {\n"
      "      \"pubkey_hex\": \"" + hex64('d') + "\",\n"
      "      \"subnet\": \"home\",\n"
      "      \"stamp\": \"stamp-1\"\n"
      "    }\n"
      "  ]\n"
      "}";
  // The quotes in the label come out backslash-escaped, the non-ASCII bytes are written unchanged,
  // and "z" stays ahead of "a", so address keys are not sorted.
  EXPECT_EQ(testing::read_all(path), want);

  RosterStore again = RosterStore::load_from(path);
  EXPECT_EQ(again, store);
  // Saving what was just loaded reproduces the same bytes, so a load and save cycle does not
  // rewrite the file's form.
  ASSERT_TRUE(again.save_to(path));
  EXPECT_EQ(testing::read_all(path), want);
}

TEST(Roster, LoadingRules) {
  const std::string k = hex64('a');
  // The fields shared by most rows, without lease_epoch or the closing brace, so each row appends
  // its own tail.
  const std::string member = R"("pubkey_hex":")" + k + R"(","subnet":"s","label":"l","machine_id":"m","last_seen":"1")";
  struct Row { const char* name; std::string text; std::size_t members; };
  // Rows expecting 0 members show that one bad field, a duplicate known key, a null list, a
  // leading byte-order mark, trailing text or invalid UTF-8 makes the whole file load empty.
  // Unknown keys, repeated unknown keys and repeated keys inside the free-form address are
  // tolerated.
  const Row rows[] = {
      {"empty object", "{}", 0},
      {"member", R"({"members":[{)" + member + R"(,"lease_epoch":1}]})", 1},
      {"address null", R"({"members":[{)" + member + R"(,"address":null,"lease_epoch":1}]})", 1},
      {"unknown keys", R"({"x":[1,{"y":2}],"members":[{)" + member + R"(,"lease_epoch":1,"q":1,"q":2}]})", 1},
      {"duplicate inside address", R"({"members":[{)" + member + R"(,"address":{"a":1,"a":2},"lease_epoch":1}]})", 1},
      {"missing label", R"({"members":[{"pubkey_hex":"k","subnet":"s","machine_id":"m","last_seen":"1","lease_epoch":1}]})", 0},
      {"missing lease_epoch", R"({"members":[{)" + member + "}]}", 0},
      {"lease_epoch -1", R"({"members":[{)" + member + R"(,"lease_epoch":-1}]})", 0},
      {"lease_epoch 1.5", R"({"members":[{)" + member + R"(,"lease_epoch":1.5}]})", 0},
      {"lease_epoch string", R"({"members":[{)" + member + R"(,"lease_epoch":"1"}]})", 0},
      {"lease_epoch 2^64", R"({"members":[{)" + member + R"(,"lease_epoch":18446744073709551616}]})", 0},
      {"label not a string", R"({"members":[{)" + member + R"(,"lease_epoch":1,"label":5}]})", 0},
      {"known key twice", R"({"members":[{)" + member + R"(,"lease_epoch":1,"subnet":"t"}]})", 0},
      {"members twice", R"({"members":[],"members":[]})", 0},
      {"members null", R"({"members":null})", 0},
      {"tombstone without stamp", R"({"tombstones":[{"pubkey_hex":"k","subnet":"s"}]})", 0},
      {"byte-order mark", "\xef\xbb\xbf{}", 0},
      {"text after", "{} {}", 0},
      {"not an object", "[]", 0},
      {"not UTF-8", R"({"members":[{)" + member + R"(,"lease_epoch":1,"x":"\xff"}]})", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh folder, so no row sees another's file.
    testing::ScratchDir dir;
    testing::write_all(dir.path() / "roster.json", row.text);
    RosterStore store = RosterStore::load_from(dir.path() / "roster.json");
    EXPECT_EQ(store.members.size(), row.members);
  }
}

TEST(Roster, UnknownKeysAreGoneAfterSave) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "roster.json";
  // Unknown keys appear both at the top level and inside a tombstone.
  testing::write_all(path, R"({"extra":1,"tombstones":[{"pubkey_hex":"k","subnet":"s","stamp":"t","more":{}}]})");
  ASSERT_TRUE(RosterStore::load_from(path).save_to(path));
  // The unknown keys are gone, and the absent members list is written as an empty one.
  EXPECT_EQ(testing::read_all(path),
            "{\n  \"members\": [],\n  \"tombstones\": [\n    {\n      \"pubkey_hex\": \"k\",\n"
            "      \"subnet\": \"s\",\n      \"stamp\": \"t\"\n    }\n  ]\n}");
  EXPECT_TRUE(fs::is_empty(dir.path()) == false);
  // Only roster.json remains: a file that loaded, even with unknown keys, is overwritten in place
  // and not set aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // nothing set aside
}

// Data that a load could not read is never destroyed by the following save.
TEST(Roster, UnreadableFileIsMovedAsideBeforeSaving) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "roster.json";
  // The member lacks required fields, which makes the whole file unusable; the extra text must
  // still be found intact afterwards.
  const std::string broken = R"({"members":[{"pubkey_hex":"k"}], "user data": "precious"})";
  testing::write_all(path, broken);

  RosterStore store = RosterStore::load_from(path);
  EXPECT_EQ(store, RosterStore{});
  store.set_member("s", hex64('a'), "l", "m", std::nullopt, "1", 1);
  ::testing::internal::CaptureStderr();
  // This save moves the broken file aside before writing the new one.
  ASSERT_TRUE(store.save_to(path));
  const std::string err = ::testing::internal::GetCapturedStderr();

  // The new file holds just the store built after the failed load.
  EXPECT_EQ(RosterStore::load_from(path), store);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("roster.json.unreadable-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_all(aside[0]), broken);
  // Exactly one line is written to stderr, and it names the set-aside path.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(err.find(aside[0].string()), std::string::npos) << err;

  // A second broken file in the same second gets its own name.
  testing::write_all(path, "garbage");
  ::testing::internal::CaptureStderr();
  // A second save within the same second must pick a name that does not collide with the first
  // set-aside file.
  ASSERT_TRUE(store.save_to(path));
  (void)::testing::internal::GetCapturedStderr();
  int kept = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("roster.json.unreadable-")) ++kept;
  }
  EXPECT_EQ(kept, 2);
}

TEST(Roster, SaveFailureIsReportedWithPrefix) {
  testing::ScratchDir dir;
  testing::write_all(dir.path() / "file", "x");
  // The parent "folder" is a regular file, so creating it fails and save must report an error.
  auto r = RosterStore{}.save_to(dir.path() / "file" / "roster.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("roster store io: ")) << r.error().text();
  EXPECT_EQ(RosterError{"boom"}.text(), "roster store io: boom");
}

TEST(Roster, UpsertFollowsLeaseEpoch) {
  RosterStore store;
  EXPECT_EQ(store.upsert(entry("k1", "s", 5)), UpsertOutcome::Inserted);
  EXPECT_EQ(store.upsert(entry("k2", "s", 1)), UpsertOutcome::Inserted);
  EXPECT_EQ(store.upsert(entry("k1", "t", 1)), UpsertOutcome::Inserted);  // same key, other subnet
  // Equal epoch: the stored entry wins, so the label stays "pc".
  EXPECT_EQ(store.upsert(entry("k1", "s", 5, "newer label")), UpsertOutcome::Kept);
  // A lower epoch is also refused.
  EXPECT_EQ(store.upsert(entry("k1", "s", 4, "older")), UpsertOutcome::Kept);
  EXPECT_EQ(store.members[0].label, "pc");
  // Only 6, strictly above the stored 5, replaces the entry.
  EXPECT_EQ(store.upsert(entry("k1", "s", 6, "replaced")), UpsertOutcome::Replaced);
  ASSERT_EQ(store.members.size(), 3u);
  // The replaced entry is still at index 0; the "t" subnet entry stays a separate member.
  EXPECT_EQ(store.members[0], entry("k1", "s", 6, "replaced"));  // kept its position
}

TEST(Roster, SetMemberReplacesWhateverTheEpoch) {
  RosterStore store;
  store.set_member("s", "k", "a", "", std::nullopt, "1", 9);
  store.set_member("s", "k2", "b", "", std::nullopt, "1", 1);
  // Epoch 3 after 9 still replaces, and the address that was absent is now set.
  store.set_member("s", "k", "c", "", Json("addr"), "2", 3);
  ASSERT_EQ(store.members.size(), 2u);
  EXPECT_EQ(store.members[0].label, "c");
  EXPECT_EQ(store.members[0].lease_epoch, 3u);
  EXPECT_EQ(store.members[0].address, Json("addr"));
}

TEST(Roster, TombstoneKeepsFirstStampAndTheMember) {
  RosterStore store;
  store.set_member("s", "k", "a", "", std::nullopt, "1", 1);
  store.tombstone("s", "k", "first");
  // A second tombstone for the same key is ignored, so the first stamp stays.
  store.tombstone("s", "k", "second");
  ASSERT_EQ(store.tombstones.size(), 1u);
  EXPECT_EQ(store.tombstones[0].stamp, "first");
  EXPECT_TRUE(store.is_tombstoned("s", "k"));
  EXPECT_FALSE(store.is_tombstoned("t", "k"));
  // Tombstoning does not remove the member entry.
  EXPECT_EQ(store.members.size(), 1u);
}

TEST(Roster, LoadAndSaveUseTheDataFolder) {
  testing::ScratchDir dir;
  testing::EnvGuard env;
  // QEL_HOME moves the default paths into the scratch folder, and save() writes under its identity
  // subfolder.
  env.set("QEL_HOME", dir.path().string());
  RosterStore store;
  store.tombstone("s", "k", "t");
  ASSERT_TRUE(store.save());
  EXPECT_TRUE(fs::exists(dir.path() / "identity" / "roster.json"));
  EXPECT_EQ(RosterStore::load(), store);
}

}  // namespace
}  // namespace qel
