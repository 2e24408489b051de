/*
 * Tests the perch path rules as pure calls: owl name kinds and bases, owl folder nesting, which
 * client-chosen names stay inside the owlery, and the data folder precedence. The environment rows
 * use an EnvGuard, and the tests check that computing paths creates nothing and that having no
 * folder source at all is fatal.
 */
#include "store/perch.h"

#include <gtest/gtest.h>

#include "store/testing/scratch.h"

namespace qel::perch {
namespace {

namespace fs = std::filesystem;

TEST(Perch, OwlNameClassification) {
  struct Row { const char* name; OwlNameKind kind; std::optional<std::string> base; };
  const Row rows[] = {
      {"worker-w3", OwlNameKind::Numbered, "worker"},
      {"a-w-w12", OwlNameKind::Numbered, "a-w"},
      {"a-w12-w", OwlNameKind::Plain, std::nullopt},
      {"x-w3a", OwlNameKind::Plain, std::nullopt},
      {"-w5", OwlNameKind::Plain, std::nullopt},
      {"w5", OwlNameKind::Plain, std::nullopt},
      {"x-w", OwlNameKind::Plain, std::nullopt},
      {"tool-psyche", OwlNameKind::Psyche, "tool"},
      {"-psyche", OwlNameKind::Plain, std::nullopt},
      {"x-psyche", OwlNameKind::Psyche, "x"},
      {"tool-PSYCHE", OwlNameKind::Plain, std::nullopt},
      {"tool-psyche-w2", OwlNameKind::Numbered, "tool-psyche"},
      {"x-w\xd9\xa3", OwlNameKind::Plain, std::nullopt},  // a non-ASCII digit
      {"plain", OwlNameKind::Plain, std::nullopt},
      {"", OwlNameKind::Plain, std::nullopt},
  };
  // Each row is checked three ways: its kind, is_numbered_name agreeing with it, and base_name
  // asked with that same kind.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_owl_name(row.name), row.kind);
    EXPECT_EQ(is_numbered_name(row.name), row.kind == OwlNameKind::Numbered);
    EXPECT_EQ(base_name(row.name, row.kind), row.base);
  }
  // A name that does not fit the kind asked for has no base.
  EXPECT_EQ(base_name("plain", OwlNameKind::Numbered), std::nullopt);
  // "worker-w3" does not end in "-psyche", so asking for a psyche base yields nothing.
  EXPECT_EQ(base_name("worker-w3", OwlNameKind::Psyche), std::nullopt);
}

TEST(Perch, OwlFolderNesting) {
  const fs::path owlery = "/data/owlery";
  struct Row { const char* name; std::optional<std::string> override_base; const char* want; };
  const Row rows[] = {
      {"worker-w3", std::nullopt, "/data/owlery/worker/nested/worker-w3"},
      {"tool-psyche", std::nullopt, "/data/owlery/tool/nested/tool-psyche"},
      {"tool-psyche-w2", std::nullopt, "/data/owlery/tool-psyche/nested/tool-psyche-w2"},
      {"worker-w3", "boss", "/data/owlery/boss/nested/worker-w3"},
      {"plain", std::nullopt, "/data/owlery/plain"},
      {"plain", "ignored", "/data/owlery/plain"},
  };
  // The override row "boss" moves a numbered owl's folder, while "plain" with an override keeps
  // its own folder.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(owl_dir_in(owlery, row.name, row.override_base), fs::path(row.want));
  }
}

// A client names the owl: a folder that would leave the owlery, or be the
// owlery itself, is refused; every other name keeps its usual folder.
TEST(Perch, OwlFolderWithinTheOwlery) {
  const fs::path owlery = "/data/owlery";
  struct Row { std::string name; const char* want; };  // want null: refused
  // "team/worker-w3" has the base "team/worker", so "team" appears twice in its folder; "..x",
  // "x.." and "..." contain no ".." part and are kept.
  const Row rows[] = {
      {"plain", "/data/owlery/plain"},
      {"worker-w3", "/data/owlery/worker/nested/worker-w3"},
      {"tool-psyche", "/data/owlery/tool/nested/tool-psyche"},
      {"tool-psyche-w2", "/data/owlery/tool-psyche/nested/tool-psyche-w2"},
      {"team/worker-w3", "/data/owlery/team/worker/nested/team/worker-w3"},
      {"a/b", "/data/owlery/a/b"},
      {"..x", "/data/owlery/..x"},
      {"x..", "/data/owlery/x.."},
      {"./x", "/data/owlery/./x"},
      {"...", "/data/owlery/..."},
      {"..", nullptr},
      {"../x", nullptr},
      {"a/../../b", nullptr},
      {"a/..", nullptr},
      {"a/../b", nullptr},
      {"x/..", nullptr},
      {"/etc", nullptr},
      {"/data/owlery/plain", nullptr},
      {"//x", nullptr},
      {".", nullptr},
      {"./", nullptr},
      {"./.", nullptr},
      {"..-w3", nullptr},             // base ".."
      {"..-psyche", nullptr},         // base ".."
      {"x/..-w3", nullptr},           // base "x/.."
      {"/abs-psyche", nullptr},       // base "/abs"
      {std::string("..\0x", 4), nullptr},  // the OS would see ".."
      {std::string("ok\0", 3), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = owl_dir_within_in(owlery, row.name);
    if (row.want == nullptr) {
      // The path is streamed only when this check fails, that is when got holds one.
      EXPECT_EQ(got, std::nullopt) << *got;
    } else {
      EXPECT_EQ(got, fs::path(row.want));
      // An accepted name gets exactly the folder owl_dir_in gives, with no normalising.
      EXPECT_EQ(got, owl_dir_in(owlery, row.name));
    }
  }
}

TEST(Perch, DataFolderPrecedence) {
  struct Row {
    const char* name;
    std::optional<std::string> qel_home, local, profile, xdg, home;
    const char* want;
  };
  const std::optional<std::string> unset;
  // Each row sets or unsets all five variables, so no value leaks from the outer environment or
  // from an earlier row.
  const Row rows[] = {
      {"QEL_HOME wins", "/q", "/l", "/u", "/x", "/h", "/q"},
      {"empty QEL_HOME ignored", "", "/l", "/u", "/x", "/h", "/l/qel-core"},
      {"LOCALAPPDATA", unset, "/l", "/u", "/x", "/h", "/l/qel-core"},
      {"empty LOCALAPPDATA falls to USERPROFILE", unset, "", "/u", "/x", "/h", "/u/AppData/Local/qel-core"},
      {"USERPROFILE", unset, unset, "/u", "/x", "/h", "/u/AppData/Local/qel-core"},
      {"empty USERPROFILE used as it is", unset, unset, "", "/x", "/h", "AppData/Local/qel-core"},
      {"XDG_DATA_HOME", unset, unset, unset, "/x", "/h", "/x/qel-core"},
      {"relative XDG_DATA_HOME ignored", unset, unset, unset, "rel", "/h", "/h/.local/share/qel-core"},
      {"HOME", unset, unset, unset, unset, "/h", "/h/.local/share/qel-core"},
      {"empty XDG_DATA_HOME", unset, unset, unset, "", "/h", "/h/.local/share/qel-core"},
      {"non-UTF-8 QEL_HOME ignored", "/q\xff", "/l", unset, unset, unset, "/l/qel-core"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::EnvGuard env;
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"QEL_HOME", &row.qel_home}, {"LOCALAPPDATA", &row.local}, {"USERPROFILE", &row.profile},
        {"XDG_DATA_HOME", &row.xdg}, {"HOME", &row.home}};
    for (const auto& [var, value] : vars) {
      if (*value) env.set(var, **value);
      else env.unset(var);
    }
    const fs::path home = row.want;
    EXPECT_EQ(home_dir(), home);
    EXPECT_EQ(identity_dir(), home / "identity");
    EXPECT_EQ(owlery_dir(), home / "owlery");
    EXPECT_EQ(roster_path(), home / "identity" / "roster.json");
    EXPECT_EQ(subnet_path(), home / "identity" / "subnet.json");
    EXPECT_EQ(epoch_path(), home / "identity" / "epoch");
    // owl_dir follows the same data folder, through the owlery below it.
    EXPECT_EQ(owl_dir("worker-w1"), home / "owlery" / "worker" / "nested" / "worker-w1");
  }
}

TEST(Perch, ComputingPathsCreatesNothing) {
  testing::ScratchDir dir;
  testing::EnvGuard env;
  env.set("QEL_HOME", (dir.path() / "home").string());
  (void)roster_path();
  (void)owl_dir("worker-w3");
  // Only the paths were computed; neither the home folder nor any part below it was made.
  EXPECT_FALSE(fs::exists(dir.path() / "home"));
}

TEST(PerchDeathTest, NoFolderAtAllIsFatal) {
  testing::EnvGuard env;
  // With all five sources unset, default_home_dir reaches fatal, and the death test matches the
  // start of its message.
  for (const char* var : {"QEL_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"}) env.unset(var);
  EXPECT_DEATH((void)home_dir(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

}  // namespace
}  // namespace qel::perch
