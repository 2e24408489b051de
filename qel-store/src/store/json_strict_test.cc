#include "store/json_strict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/peeraddrs.h"
#include "store/roster.h"

namespace qel::json_strict {
namespace {

class DuplicateNotes final : public Builder::Watch {
 public:
  std::set<std::string> duplicates;
  bool duplicate(const Builder& at, const std::string&) override {
    duplicates.insert(at.pointer());
    return true;
  }
};

TEST(JsonStrict, DuplicatesAreRecordedWithTheirObjectPointer) {
  auto doc = parse(R"({"a":1,"a":2,"l":[{"k":1},{"k":1,"k":2}],"x/y":{"~":0,"~":1}})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->duplicated("", "a"));
  EXPECT_FALSE(doc->duplicated("/l/0", "k"));
  EXPECT_TRUE(doc->duplicated("/l/1", "k"));
  EXPECT_TRUE(doc->duplicated("/x~1y", "~"));
  EXPECT_EQ(doc->duplicates.size(), 3u);
  EXPECT_TRUE(doc->any_duplicate_in(""));
  EXPECT_FALSE(doc->any_duplicate_in("/l/0"));
  EXPECT_EQ(doc->value["a"], 2);  // the DOM keeps the last value
}

TEST(JsonStrict, RefusesWhatALenientParserAccepts) {
  for (const char* bad : {"\xef\xbb\xbf{}", "{} x", "{}{}", "{\"a\":\"\xc0\xaf\"}", "", "{,}", "{\"a\":1,}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse(bad));
  }
  EXPECT_TRUE(parse(" \r\n\t{}\n "));
}

TEST(JsonStrict, NestingIsBoundedSoDeepFilesAreRefusedNotFatal) {
  auto nested = [](std::size_t levels, const char* open, const char* close, const char* inner) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(parse(nested(MAX_DEPTH, "[", "]", "")));
  EXPECT_TRUE(parse(nested(MAX_DEPTH, "{\"a\":", "}", "1")));
  EXPECT_FALSE(parse(nested(MAX_DEPTH + 1, "[", "]", "")));
  EXPECT_FALSE(parse(nested(MAX_DEPTH + 1, "{\"a\":", "}", "1")));
  // Deep enough to overflow the stack when a record copies the value: the
  // store reads it as unusable instead.
  const std::string roster = R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","address":)" +
                             nested(300'000, "[", "]", "") + R"(,"last_seen":"","lease_epoch":1}]})";
  EXPECT_FALSE(parse(roster));
  EXPECT_FALSE(json_record::from_text<RosterStore>(roster));
  EXPECT_FALSE(json_record::from_text<PeerAddrStore>(R"({"addrs":{"k":)" + nested(300'000, "[", "]", "") + "}}"));
}

// The builder must read every text as the library's own DOM parser does:
// same value, same key order, a repeated key in its first place with its
// last value, in small and in indexed objects alike.
TEST(JsonStrict, BuilderReadsAsTheLibrary) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 13) + "\":" + std::to_string(i) + ",";
  many += "\"end\":[{\"b\":1,\"a\":2,\"b\":3}]}";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"scalars", R"([null,true,false,-1,18446744073709551615,1.5,"s"])"},
      {"order kept", R"({"z":1,"a":2,"m":{"y":1,"b":2}})"},
      {"repeat keeps first place, last value", R"({"a":1,"b":2,"a":3})"},
      {"repeat replaces a container", R"({"a":{"x":[1,2]},"b":0,"a":[]})"},
      {"repeats past the index threshold", many},
      {"empty containers", R"({"a":{},"b":[],"c":[{}]})"},
      {"white space", " \n{ \"a\" : [ 1 , 2 ] }\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse(c.text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->value.dump(), Json::parse(c.text).dump());
  }
}

// An object of 200,000 keys: the library's own parser made some 2e10 key
// comparisons for it (half a minute); the builder stays within n log n.
TEST(JsonStrict, LargeObjectCostsNLogNComparisons) {
  constexpr std::size_t n = 200'000;
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    text += "\"k" + std::to_string((i * 7919) % n) + "\":" + std::to_string(i) + ",";
  }
  text += "\"k5\":-1}";  // a repeat of an early key
  DuplicateNotes notes;
  Builder builder(notes);
  auto value = builder.parse(text);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->size(), n);
  EXPECT_EQ(value->begin().key(), "k0");
  EXPECT_EQ((*value)["k5"], -1);
  EXPECT_EQ(std::next(value->begin(), 5).key(), std::to_string(5 * 7919 % n).insert(0, "k"));
  EXPECT_TRUE(notes.duplicates.contains(""));
  // At most 2 log2(n) per key in a red-black tree.
  EXPECT_LT(builder.key_comparisons(), n * 2 * 20) << builder.key_comparisons();
}

// A long string value is stored where the parser made it: the objects that
// hold it grow as more keys come (past the index threshold too) without
// copying the values they already hold.
TEST(JsonStrict, StringValuesAreNotCopiedWhenTheirObjectGrows) {
  class Where final : public Builder::Watch {
   public:
    std::vector<const char*> seen;
    std::vector<const std::string*> stored_at;
    void string(std::string& value) override { seen.push_back(value.data()); }
    void stored(std::string& value) override { stored_at.push_back(&value); }
  };
  const std::string long_text(100'000, 'x');
  std::string text = R"({"a":")" + long_text + R"(","o":{"b":")" + long_text + R"(")";
  for (int i = 0; i < 20; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  for (int i = 0; i < 20; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  Where where;
  Builder builder(where);
  auto value = builder.parse(text);
  ASSERT_TRUE(value);
  ASSERT_EQ(where.seen.size(), 2u);
  EXPECT_EQ((*value)["a"].get_ref<const std::string&>().data(), where.seen[0]);
  EXPECT_EQ((*value)["o"]["b"].get_ref<const std::string&>().data(), where.seen[1]);
  // The stored strings themselves stay where they were put.
  ASSERT_EQ(where.stored_at.size(), 2u);
  EXPECT_EQ(&(*value)["a"].get_ref<const std::string&>(), where.stored_at[0]);
  EXPECT_EQ(&(*value)["o"]["b"].get_ref<const std::string&>(), where.stored_at[1]);
  EXPECT_EQ((*value)["a"], long_text);
  EXPECT_EQ((*value)["o"]["k19"], 19);
  EXPECT_EQ(value->dump(), Json::parse(text).dump());
}

TEST(JsonStrict, DuplicatePointersAreKeptOncePerObject) {
  auto doc = parse(R"({"o":{"a":1,"a":2,"b":1,"b":2,"a":3}})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->duplicates.size(), 1u);
  EXPECT_EQ(doc->duplicates.at("/o"), (std::set<std::string, std::less<>>{"a", "b"}));
}

TEST(JsonStrict, DumpRefusesInvalidUtf8) {
  EXPECT_EQ(dump(Json::parse(R"({"a":[]})"), 2).value(), "{\n  \"a\": []\n}");
  EXPECT_FALSE(dump(Json(std::string("\xff")), -1));
}

}  // namespace
}  // namespace qel::json_strict
