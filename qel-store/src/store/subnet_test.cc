/*
 * Exercises the subnet store with real files: the empty round trip, the exact record create
 * writes, loading rules for required and optional fields, first-match lookup, and setting aside an
 * unusable file before a save.
 */
#include "store/subnet.h"

#include <chrono>

#include <gtest/gtest.h>

#include "store/testing/scratch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Current time in whole seconds as unsigned, used to bracket the created stamp.
std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(Subnet, MissingFileLoadsEmptyAndSavesEmptyList) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "identity" / "subnet.json";
  SubnetStore store = SubnetStore::load_from(path);
  EXPECT_TRUE(store.subnets.empty());
  ASSERT_TRUE(store.save_to(path));
  // The empty list is still written, with nothing after the closing brace.
  EXPECT_EQ(testing::read_all(path), "{\n  \"subnets\": []\n}");
}

TEST(Subnet, CreateAndSaveWritesTheExactRecord) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "subnet.json";
  std::array<std::uint8_t, SEED_LEN> seed{};
  // Seed bytes are 0, 13, 26 and so on, so the expected hex begins 00, 0d, 1a.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13);
  SubnetStore store;
  // Taking the time before and after create bounds the created value without depending on exact
  // timing.
  const std::uint64_t before = now_secs();
  auto rec = store.create("Home", seed, 42);
  const std::uint64_t after = now_secs();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)->seed_hex, "000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7");
  const std::uint64_t created = std::stoull((*rec)->created);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  ASSERT_TRUE(store.save_to(path));
  // prev_seed_hex and user are absent and therefore left out, while hide_new_endpoints is written
  // even though it is false.
  EXPECT_EQ(testing::read_all(path),
            "{\n  \"subnets\": [\n    {\n      \"name\": \"Home\",\n"
            "      \"seed_hex\": \"000d1a2734414e5b6875828f9ca9b6c3d0ddeaf7\",\n"
            "      \"epoch\": 42,\n      \"created\": \"" + std::to_string(created) + "\",\n"
            "      \"hide_new_endpoints\": false\n    }\n  ]\n}");
  EXPECT_EQ(SubnetStore::load_from(path), store);
}

TEST(Subnet, CreateOfAnExistingNameChangesNothing) {
  std::array<std::uint8_t, SEED_LEN> a{}, b{};
  b.fill(0xff);
  SubnetStore store;
  ASSERT_TRUE(store.create("home", a, 1));
  // A different seed and epoch under an existing name must be refused.
  auto again = store.create("home", b, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SubnetError::already_exists("home"));
  EXPECT_EQ(again.error().text(), "subnet already exists: home");
  EXPECT_EQ(store.subnets.size(), 1u);
  // The stored record still holds the first seed, all zero bytes, and epoch 1.
  EXPECT_EQ(store.find("home")->seed_hex, std::string(40, '0'));
  EXPECT_EQ(store.find("home")->epoch, 1u);
  // Names are compared exactly, so "Home" counts as new next to "home".
  EXPECT_TRUE(store.create("Home", b, 2));  // case matters
  EXPECT_EQ(SubnetError::not_found("x").text(), "subnet not found: x");
  EXPECT_EQ(SubnetError::io("disk").text(), "subnet store io: disk");
}

TEST(Subnet, LoadingRules) {
  // "zz" is not hex but still loads, because the store does not check seeds.
  const std::string base = R"("name":"n","seed_hex":"zz","epoch":3,"created":"5")";
  struct Row { const char* name; std::string text; bool loads; std::string rewritten; };
  const std::string written_base =
      "{\n  \"subnets\": [\n    {\n      \"name\": \"n\",\n      \"seed_hex\": \"zz\",\n      \"epoch\": 3,\n";
  // The rewritten text follows the field order of visit_fields, not the input order. A missing
  // hide flag is written back as false, and a null user is dropped. A null hide flag fails, unlike
  // the null optional strings.
  const Row rows[] = {
      {"no hide flag: false, written back", "{\"subnets\":[{" + base + "}]}", true,
       written_base + "      \"created\": \"5\",\n      \"hide_new_endpoints\": false\n    }\n  ]\n}"},
      {"user null: absent", "{\"subnets\":[{" + base + ",\"user\":null,\"hide_new_endpoints\":true}]}", true,
       written_base + "      \"created\": \"5\",\n      \"hide_new_endpoints\": true\n    }\n  ]\n}"},
      {"optional texts kept", "{\"subnets\":[{\"user\":\"u\"," + base + ",\"prev_seed_hex\":\"p\"}]}", true,
       written_base + "      \"prev_seed_hex\": \"p\",\n      \"user\": \"u\",\n      \"created\": \"5\",\n"
                      "      \"hide_new_endpoints\": false\n    }\n  ]\n}"},
      {"no created", R"({"subnets":[{"name":"n","seed_hex":"zz","epoch":3}]})", false, ""},
      {"no epoch", R"({"subnets":[{"name":"n","seed_hex":"zz","created":"5"}]})", false, ""},
      {"hide flag null", "{\"subnets\":[{" + base + ",\"hide_new_endpoints\":null}]}", false, ""},
      {"hide flag not bool", "{\"subnets\":[{" + base + ",\"hide_new_endpoints\":0}]}", false, ""},
      {"name twice", "{\"subnets\":[{" + base + ",\"name\":\"m\"}]}", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScratchDir dir;
    const fs::path path = dir.path() / "subnet.json";
    testing::write_all(path, row.text);
    SubnetStore store = SubnetStore::load_from(path);
    EXPECT_EQ(store.subnets.size(), row.loads ? 1u : 0u);
    if (row.loads) {
      ASSERT_TRUE(store.save_to(path));
      EXPECT_EQ(testing::read_all(path), row.rewritten);
    }
  }
}

TEST(Subnet, FindReturnsTheFirstOfTwo) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "subnet.json";
  // Two records with the same name both load, because duplicates are not rejected when reading.
  testing::write_all(path, R"({"subnets":[{"name":"n","seed_hex":"a","epoch":1,"created":"1"},)"
                           R"({"name":"n","seed_hex":"b","epoch":2,"created":"2"}]})");
  SubnetStore store = SubnetStore::load_from(path);
  ASSERT_NE(store.find("n"), nullptr);
  // find returns the first of the two.
  EXPECT_EQ(store.find("n")->seed_hex, "a");
  EXPECT_EQ(store.find("N"), nullptr);
}

TEST(Subnet, UnreadableFileIsMovedAside) {
  testing::ScratchDir dir;
  const fs::path path = dir.path() / "subnet.json";
  // Missing epoch and created make the file unusable, so it loads empty.
  testing::write_all(path, R"({"subnets":[{"name":"secret","seed_hex":"00"}]})");
  SubnetStore store = SubnetStore::load_from(path);
  EXPECT_TRUE(store.subnets.empty());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store.save_to(path));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The warning on stderr names the set-aside file.
  EXPECT_NE(err.find("subnet.json.unreadable-"), std::string::npos);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("subnet.json.unreadable-")) {
      ++aside;
      // The set-aside copy keeps the original bytes, so the unreadable data is not lost.
      EXPECT_EQ(testing::read_all(e.path()), R"({"subnets":[{"name":"secret","seed_hex":"00"}]})");
    }
  }
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace qel
