#include "daemon/translation_lines.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(ToBinary, LinesAreCompactWithKeysInOrder) {
  struct Row {
    const char* name;
    ToBinary msg;
    std::string want;
  } rows[] = {
      {"init", ToBinary{ToBinary::Init{"owl-1", "box"}}, R"({"type":"init","endpoint_id":"owl-1","node":"box"})"},
      {"init unknown node", ToBinary{ToBinary::Init{"", ""}}, R"({"type":"init","endpoint_id":"","node":""})"},
      {"event", ToBinary{ToBinary::Event{"say \"hi\"\n\xc3\xa9"}},
       "{\"type\":\"event\",\"envelope\":\"say \\\"hi\\\"\\n\xc3\xa9\"}"},
      {"input", ToBinary{ToBinary::Input{}}, R"({"type":"input"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto line = r.msg.to_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, r.want);
  }
}

TEST(KeyCmd, FirstFittingVariantWins) {
  using K = KeyCmd;
  struct Row {
    const char* line;
    std::variant<K::Key, K::Text, K::Delay, K::Commit> want;
  } rows[] = {
      {R"({"key":"Enter"})", K::Key{"Enter"}},
      {R"({"text":"héllo"})", K::Text{"héllo"}},
      {R"({"delay_ms":250})", K::Delay{250}},
      {R"({"delay_ms":18446744073709551615})", K::Delay{UINT64_MAX}},
      {R"({"commit":true})", K::Commit{true}},
      {R"({"commit":false})", K::Commit{false}},
      // Order decides when several fit; unknown keys are ignored.
      {R"({"text":"t","key":"k"})", K::Key{"k"}},
      {R"({"commit":true,"delay_ms":3})", K::Delay{3}},
      {R"({"key":5,"text":"t"})", K::Text{"t"}},
      {R"({"extra":[1,2],"commit":true})", K::Commit{true}},
      // A duplicated field makes its variant not fit; the next may.
      {R"({"key":"a","key":"b","text":"t"})", K::Text{"t"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto cmd = parse_key_cmd(r.line);
    ASSERT_TRUE(cmd) << cmd.error();
    ASSERT_EQ(cmd->cmd.index(), r.want.index());
    if (auto* k = std::get_if<K::Key>(&cmd->cmd)) {
      EXPECT_EQ(k->key, std::get<K::Key>(r.want).key);
    }
    if (auto* t = std::get_if<K::Text>(&cmd->cmd)) {
      EXPECT_EQ(t->text, std::get<K::Text>(r.want).text);
    }
    if (auto* d = std::get_if<K::Delay>(&cmd->cmd)) {
      EXPECT_EQ(d->delay_ms, std::get<K::Delay>(r.want).delay_ms);
    }
    if (auto* c = std::get_if<K::Commit>(&cmd->cmd)) {
      EXPECT_EQ(c->commit, std::get<K::Commit>(r.want).commit);
    }
  }
}

TEST(KeyCmd, BadLines) {
  const char* mismatched[] = {
      R"({"delay_ms":-1})", R"({"delay_ms":1.5})", R"({"delay_ms":18446744073709551616})",
      R"({"commit":1})",    R"({"key":null})",     R"({})",
      R"([])",              R"("Enter")",          R"(42)",
      R"(null)",            R"({"Key":"enter"})",  R"({"key":"a","key":"b"})",
  };
  for (const char* line : mismatched) {
    SCOPED_TRACE(line);
    auto cmd = parse_key_cmd(line);
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error(), kKeyCmdMismatch);
  }
  const char* not_json[] = {"hello", "{\"key\":", "{\"key\":\"a\"} trailing", "{\"text\":\"\xff\"}"};
  for (const char* line : not_json) {
    SCOPED_TRACE(line);
    auto cmd = parse_key_cmd(line);
    ASSERT_FALSE(cmd);
    EXPECT_NE(cmd.error(), kKeyCmdMismatch);
    EXPECT_NE(cmd.error().find("parse error"), std::string::npos) << cmd.error();
  }
}

}  // namespace
}  // namespace qel
