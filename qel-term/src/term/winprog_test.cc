/*
 * Tests for the program lookup: splitting program text into file, folder and extension,
 * classification by extension, parsing of PATHEXT and PATH, and resolve's search order over a
 * fixture tree of real files. They also cover launch_spec's mapping onto interpreters with PATH
 * and PATHEXT set by EnvGuard, and lossy UTF-8 conversion. The fixture builds files in a scratch
 * folder before each test, and ScopedCwd swaps the process working folder for the test that
 * resolves through an empty PATH entry.
 */
#include "term/winprog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "proto/testing/env.h"
#include "proto/testing/scratch.h"

namespace qel::winprog {
namespace {

namespace fs = std::filesystem;
using Kind = Resolution::Kind;

class ScopedCwd {
 public:
  // The previous working folder is saved before changing and restored by the destructor, since the
  // working folder is shared by the whole process.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// d1: tool.COM tool.EXE x.EXE prog.EXE/ (a folder)
// d2: x.COM prog.EXE build.CMD deploy.PS1 only2.EXE
// d3: plain
// my.dir: tool2 run.BAT
// here: local.EXE (found through an empty PATH entry from the working folder)
class WinprogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto f : {"d1/tool.COM", "d1/tool.EXE", "d1/x.EXE", "d2/x.COM", "d2/prog.EXE", "d2/build.CMD",
                   "d2/deploy.PS1", "d2/only2.EXE", "d3/plain", "my.dir/tool2", "my.dir/run.BAT",
                   "here/local.EXE"}) {
      // touch writes a byte, so each listed name exists as a regular file that is_file accepts.
      touch(root_ / f);
    }
    // A folder with a program's name, so resolve must skip it and find d2/prog.EXE instead.
    fs::create_directories(root_ / "d1/prog.EXE");
  }

  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  fs::path d(const char* name) const { return root_ / name; }
  std::string s(const char* rel) const { return (root_ / rel).native(); }

  testing::ScratchDir scratch_{"qel-winprog"};
  // root_ binds to a path owned by scratch_, which is declared first and so is built before this
  // reference is bound.
  const fs::path& root_ = scratch_.path();
};

TEST(WinprogSplit, FileNameFolderPartAndExtension) {
  struct Row {
    const char* text;
    const char* file;
    std::optional<std::string> dir;
    std::optional<std::string> ext;
  };
  const Row rows[] = {
      {"findstr", "findstr", std::nullopt, std::nullopt},
      {"D:\\tools\\grep", "grep", "D:\\tools", std::nullopt},
      {"\\grep", "grep", "", std::nullopt},
      {"D:\\grep", "grep", "D:", std::nullopt},
      {"a/b\\c.Cmd", "c.Cmd", "a/b", "cmd"},
      {".profile", ".profile", std::nullopt, std::nullopt},
      {"tool.", "tool.", std::nullopt, ""},
      {"A.B.Exe", "A.B.Exe", std::nullopt, "exe"},
      {"D:\\my.dir\\tool", "tool", "D:\\my.dir", std::nullopt},
      {"dir/", "", "dir", std::nullopt},
      {"x.\xC3\x84Ps1", "x.\xC3\x84Ps1", std::nullopt, "\xC3\x84ps1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(file_name(r.text), r.file);
    EXPECT_EQ(dir_part(r.text), r.dir);
    EXPECT_EQ(extension(r.text), r.ext);
  }
}

TEST(WinprogClassify, ByLowercaseExtension) {
  struct Row {
    const char* ext;
    Kind kind;
  };
  const Row rows[] = {{"cmd", Kind::Cmd},        {"bat", Kind::Cmd},        {"ps1", Kind::PowerShell},
                      {"exe", Kind::Direct},     {"", Kind::Direct},        {"CMD", Kind::Direct},
                      {"psm1", Kind::Direct}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ext);
    auto got = classify("p/Run.X", r.ext);
    EXPECT_EQ(got.kind, r.kind);
    EXPECT_EQ(got.path, fs::path("p/Run.X"));
  }
}

TEST(WinprogPathext, RulesAndDefault) {
  const std::vector<std::string> dflt = {".COM", ".EXE", ".BAT", ".CMD"};
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"unset", std::nullopt, dflt},
      {"not utf-8", std::string(".EXE;\xFF"), dflt},
      {"blanks and missing dots", " exe ; .Com;;", {".exe", ".Com"}},
      {"empty", "", {}},
      {"only blanks", " ; \t;", {}},
      {"unicode blank", "\xC2\xA0.PS1\xE3\x80\x80;cmd", {".PS1", ".cmd"}},
      {"case kept, order kept", ".Bat;.EXE", {".Bat", ".EXE"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    qel::testing::EnvGuard env("PATHEXT", r.value);
    EXPECT_EQ(pathext(), r.want);
  }
}

TEST(WinprogPathDirs, SplitsOnColonKeepingEmptyEntries) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::vector<fs::path> want;
  };
  const std::vector<Row> rows = {
      {"unset", std::nullopt, {}},
      {"empty", "", {""}},
      {"inner empty", "/a::/b", {"/a", "", "/b"}},
      {"trailing empty", "/a:", {"/a", ""}},
      {"semicolon is a plain character", "/a;b:/c", {"/a;b", "/c"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    qel::testing::EnvGuard env("PATH", r.value);
    EXPECT_EQ(path_dirs(), r.want);
  }
}

TEST_F(WinprogFixture, ResolveTable) {
  const std::vector<std::string> com_exe = {".COM", ".EXE"};
  const std::vector<std::string> exe_com = {".EXE", ".COM"};
  const std::vector<std::string> dflt = {".COM", ".EXE", ".BAT", ".CMD"};
  const std::vector<std::string> with_ps1 = {".COM", ".EXE", ".PS1", ".CMD"};
  const std::vector<fs::path> d12 = {d("d1"), d("d2")};
  const std::vector<fs::path> d123 = {d("d1"), d("d2"), d("d3")};
  struct Row {
    const char* name;
    std::string program;
    std::vector<fs::path> folders;
    std::vector<std::string> exts;
    Resolution want;
  };
  const std::vector<Row> rows = {
      {"extension order within a folder", "tool", d12, com_exe, Resolution::direct(d("d1") / "tool.COM")},
      {"other extension order", "tool", d12, exe_com, Resolution::direct(d("d1") / "tool.EXE")},
      {"folders before entries", "x", d12, com_exe, Resolution::direct(d("d1") / "x.EXE")},
      {"later folder", "only2", d12, dflt, Resolution::direct(d("d2") / "only2.EXE")},
      {"batch script keeps the entry's text", "build", d12, dflt, Resolution::cmd(d("d2") / "build.CMD")},
      {"powershell through PATHEXT", "deploy", d12, with_ps1, Resolution::powershell(d("d2") / "deploy.PS1")},
      {"powershell not listed", "deploy", d12, dflt, Resolution::not_found()},
      {"a folder named like a program is passed over", "prog", d12, dflt, Resolution::direct(d("d2") / "prog.EXE")},
      {"folder part searches only that folder", s("d2/x"), d12, com_exe, Resolution::direct(d("d2") / "x.COM")},
      {"backslash splits the text too", d("d2").native() + "\\only2", {}, dflt,
       Resolution::direct(d("d2") / "only2.EXE")},
      {"dotted folder: no extension, then the text itself", s("my.dir/tool2"), d12, dflt,
       Resolution::direct(d("my.dir") / "tool2")},
      {"dotted folder: script found by entry", s("my.dir/run"), {}, dflt, Resolution::cmd(d("my.dir") / "run.BAT")},
      {"folder part, nothing there", s("d3/none"), d123, dflt, Resolution::not_found()},
      {"plain name found without an entry", "plain", d123, dflt, Resolution::direct(d("d3") / "plain")},
      {"plain name, empty extension list", "plain", d123, {}, Resolution::direct(d("d3") / "plain")},
      {"empty extension list skips the entries", "tool", d12, {}, Resolution::not_found()},
      {"extension given: no search", "script.ps1", d12, dflt, Resolution::powershell("script.ps1")},
      {"extension given, kept as typed", "Tool.EXE", d12, dflt, Resolution::direct("Tool.EXE")},
      {"batch extension given", "run.BAT", {}, dflt, Resolution::cmd("run.BAT")},
      {"empty extension given", "tool.", d12, dflt, Resolution::direct("tool.")},
      {"nothing matches", "nosuch", d123, dflt, Resolution::not_found()},
      {"no folders at all", "tool", {}, dflt, Resolution::not_found()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // On a mismatch the path found is printed alongside the expected value.
    EXPECT_EQ(resolve(r.program, r.folders, r.exts), r.want) << resolve(r.program, r.folders, r.exts).path;
  }
}

TEST_F(WinprogFixture, EmptyFolderEntryMeansTheWorkingFolder) {
  ScopedCwd cwd(d("here"));
  const std::vector<fs::path> folders = {d("d1"), ""};
  // The empty entry gives a relative "local.EXE", which is_file checks against the working folder
  // set by ScopedCwd.
  EXPECT_EQ(resolve("local", folders, {".EXE"}), Resolution::direct("local.EXE"));
  // A given extension skips the search, so the text comes back as typed.
  EXPECT_EQ(resolve("local.EXE", folders, {}), Resolution::direct("local.EXE"));
  EXPECT_EQ(resolve("tool", folders, {".EXE"}), Resolution::direct(d("d1") / "tool.EXE"));
}

TEST_F(WinprogFixture, LaunchSpecReadsTheEnvironmentAndMapsInterpreters) {
  qel::testing::EnvGuard path("PATH", d("d1").native() + ":" + d("d2").native() + ":" + d("d3").native());
  qel::testing::EnvGuard ext("PATHEXT", ".COM;.EXE;.BAT;.CMD;.PS1");
  struct Row {
    std::string program;
    LaunchSpec want;
  };
  const std::vector<Row> rows = {
      {"tool", {s("d1/tool.COM"), {}}},
      {"build", {"cmd.exe", {"/d", "/c", s("d2/build.CMD")}}},
      {"deploy", {"powershell.exe", {"-NoProfile", "-File", s("d2/deploy.PS1")}}},
      {"script.ps1", {"powershell.exe", {"-NoProfile", "-File", "script.ps1"}}},
      {"run.BAT", {"cmd.exe", {"/d", "/c", "run.BAT"}}},
      {"Tool.EXE", {"Tool.EXE", {}}},
      {"tool.", {"tool.", {}}},
      {"plain", {s("d3/plain"), {}}},
      {"nosuch", {"nosuch", {}}},
      // Not found: the received bytes, not their converted text.
      {"no\xFFsuch", {"no\xFFsuch", {}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program);
    EXPECT_EQ(launch_spec(r.program), r.want);
  }
}

TEST(WinprogText, LossyConversionReplacesEachInvalidSequence) {
  struct Row {
    std::string in;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Row> rows = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xE2\x82", fffd},                          // truncated sequence: one replacement
      {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogate: each byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F" "x", fffd + "x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(to_text_lossy(r.in), r.want);
  }
}

}  // namespace
}  // namespace qel::winprog
