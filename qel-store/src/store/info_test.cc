#include "store/info.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "store/testing/scratch.h"

namespace qel::info {
namespace {

namespace fs = std::filesystem;

const std::string kRequired = R"("id":"owl-1","started":"2024-01-01T00:00:00Z","pid":4242,"session_id":"s1","state":"running")";

struct Owl {
  testing::ScratchDir dir;
  fs::path info() const { return dir.path() / "info.json"; }
  void put(const std::string& text) const { testing::write_all(info(), text); }
  std::string get() const { return testing::read_all(info()); }
};

TEST(Info, SetterKeepsOrderAndDropsUnknownKeys) {
  Owl owl;
  owl.put(R"({"extra":1,)" + kRequired + "}");
  ASSERT_TRUE(set_viewer_count(owl.dir.path(), 3));
  EXPECT_EQ(owl.get(), "{" + kRequired + R"(,"viewer_count":3})");
  EXPECT_TRUE(fs::exists(owl.dir.path() / ".info.lock"));
  EXPECT_FALSE(fs::exists(owl.dir.path() / "info.json.tmp"));
}

TEST(Info, SettersSetAndClearTheirOwnField) {
  Owl owl;
  owl.put("{" + kRequired + R"(,"driven_by":"old","viewer_count":2,"input_backpressure":false})");
  ASSERT_TRUE(set_input_backpressure(owl.dir.path(), false));  // false present: removed
  EXPECT_EQ(owl.get(), "{" + kRequired + R"(,"driven_by":"old","viewer_count":2})");
  ASSERT_TRUE(set_input_backpressure(owl.dir.path(), true));
  ASSERT_TRUE(set_driven_by(owl.dir.path(), "brain-7"));
  EXPECT_EQ(owl.get(), "{" + kRequired + R"(,"driven_by":"brain-7","viewer_count":2,"input_backpressure":true})");
  ASSERT_TRUE(set_viewer_count(owl.dir.path(), 0));
  ASSERT_TRUE(set_driven_by(owl.dir.path(), std::nullopt));
  ASSERT_TRUE(set_input_backpressure(owl.dir.path(), false));
  EXPECT_EQ(owl.get(), "{" + kRequired + "}");
}

TEST(Info, EveryFieldRoundTripsInTableOrder) {
  const std::string full = "{" + std::string(R"("id":"i","started":"s","pid":"77","session_id":"x","state":"st",)") +
                           R"("parent_pid":1,"cwd":"C:\\w","status":"ok","last_active_ms":18446744073709551615,)"
                           R"("driven_by":"d","viewer_count":4294967295,"rest_state":"r","dormant_since_ms":0,)"
                           R"("auto_suspend_after_ms":5,"resources":"res","home_subnet":"h","adapter":"a",)"
                           R"("psyche_host_error":{"reason":"boom","ts":"t","attempts":3},"controllable":false,)"
                           R"("input_backpressure":true})";
  auto rec = parse(full);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid.value, (std::variant<std::uint32_t, std::string>(std::string("77"))));
  EXPECT_EQ(serialize(*rec).value(), full);
}

TEST(Info, ReadingRules) {
  struct Row { const char* name; std::string text; bool readable; };
  const Row rows[] = {
      {"minimal", "{" + kRequired + "}", true},
      {"white space around", " \n{" + kRequired + "}\r\n\t", true},
      {"null optional", "{" + kRequired + R"(,"cwd":null})", true},
      {"pid as digit string", R"({"id":"a","started":"b","pid":"123","session_id":"c","state":"d"})", true},
      {"pid largest u32", R"({"id":"a","started":"b","pid":4294967295,"session_id":"c","state":"d"})", true},
      {"pid too large", R"({"id":"a","started":"b","pid":4294967296,"session_id":"c","state":"d"})", false},
      {"pid negative", R"({"id":"a","started":"b","pid":-1,"session_id":"c","state":"d"})", false},
      {"pid fraction", R"({"id":"a","started":"b","pid":1.5,"session_id":"c","state":"d"})", false},
      {"pid true", R"({"id":"a","started":"b","pid":true,"session_id":"c","state":"d"})", false},
      {"pid object", R"({"id":"a","started":"b","pid":{},"session_id":"c","state":"d"})", false},
      {"no state", R"({"id":"a","started":"b","pid":1,"session_id":"c"})", false},
      {"state null", R"({"id":"a","started":"b","pid":1,"session_id":"c","state":null})", false},
      {"known key twice", "{" + kRequired + R"(,"state":"again"})", false},
      {"unknown key twice", "{" + kRequired + R"(,"x":1,"x":2})", false},
      {"wrong type optional", "{" + kRequired + R"(,"viewer_count":"3"})", false},
      {"viewer_count above u32", "{" + kRequired + R"(,"viewer_count":4294967296})", false},
      {"psyche error missing attempts", "{" + kRequired + R"(,"psyche_host_error":{"reason":"r","ts":"t"}})", false},
      {"psyche error key twice", "{" + kRequired + R"(,"psyche_host_error":{"reason":"r","ts":"t","attempts":1,"ts":"u"}})", false},
      {"text after", "{" + kRequired + "} x", false},
      {"byte-order mark", "\xef\xbb\xbf{" + kRequired + "}", false},
      {"not UTF-8", "{" + kRequired + ",\"cwd\":\"\xff\"}", false},
      {"array", "[1]", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Owl owl;
    owl.put(row.text);
    EXPECT_EQ(read(owl.dir.path()).has_value(), row.readable);
    const std::string before = owl.get();
    auto r = set_viewer_count(owl.dir.path(), 1);
    EXPECT_EQ(r.has_value(), row.readable);
    if (!row.readable) {
      EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
      EXPECT_EQ(r.error().text, "info.json absent or unreadable");
      EXPECT_EQ(owl.get(), before);
    }
  }
}

TEST(Info, PidFormIsKept) {
  Owl owl;
  owl.put(R"({"id":"a","started":"b","pid":"0042","session_id":"c","state":"d","cwd":null})");
  ASSERT_TRUE(set_driven_by(owl.dir.path(), "x"));
  EXPECT_EQ(owl.get(), R"({"id":"a","started":"b","pid":"0042","session_id":"c","state":"d","driven_by":"x"})");
}

TEST(Info, MissingFileFailsAndCreatesOnlyTheLock) {
  Owl owl;
  auto r = set_driven_by(owl.dir.path(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "info.json absent or unreadable");
  EXPECT_TRUE(fs::exists(owl.dir.path() / ".info.lock"));
  EXPECT_FALSE(fs::exists(owl.info()));
}

TEST(Info, MissingFolderFailsAndCreatesNothing) {
  testing::ScratchDir dir;
  auto r = set_viewer_count(dir.path() / "gone", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

// Waits (bounded) until the kernel lists `pid` as blocked on a flock.
bool blocked_on_lock(pid_t pid) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream locks("/proc/locks");
    if (!locks) return false;
    std::string line;
    while (std::getline(locks, line)) {
      std::istringstream fields(line);
      std::string num, arrow, kind, advisory, mode, owner;
      fields >> num >> arrow >> kind >> advisory >> mode >> owner;
      if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
    }
    ::usleep(1000);
  }
  return false;
}

// Two processes updating one info.json: the second waits on .info.lock while
// the first is between its read and its write, then sees the first's change.
TEST(Info, SecondProcessWaitsAndSeesTheFirstsChange) {
  Owl owl;
  owl.put("{" + kRequired + "}");
  const fs::path dir = owl.dir.path();

  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);

  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    auto r = update(dir, [&](InfoJson& rec) {
      rec.driven_by = "first";
      char c = 'h';
      if (::write(held[1], &c, 1) != 1) ::_exit(3);
      if (::read(release[0], &c, 1) != 1) ::_exit(4);  // hold the lock until told
    });
    ::_exit(r ? 0 : 2);
  }
  char c;
  ASSERT_EQ(::read(held[0], &c, 1), 1);  // the first holds the lock now

  int seen[2];
  ASSERT_EQ(::pipe(seen), 0);
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    auto r = update(dir, [&](InfoJson& rec) {
      const char saw = rec.driven_by == std::optional<std::string>("first") ? 'y' : 'n';
      if (::write(seen[1], &saw, 1) != 1) ::_exit(3);
      rec.viewer_count = 7;
    });
    ::_exit(r ? 0 : 2);
  }
  ::close(seen[1]);

  EXPECT_TRUE(blocked_on_lock(second));
  ASSERT_EQ(::write(release[1], "go", 1), 1);

  char saw = 0;
  EXPECT_EQ(::read(seen[0], &saw, 1), 1);
  EXPECT_EQ(saw, 'y');
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {held[0], held[1], release[0], release[1], seen[0]}) ::close(fd);

  EXPECT_EQ(owl.get(), "{" + kRequired + R"(,"driven_by":"first","viewer_count":7})");
}

}  // namespace
}  // namespace qel::info
