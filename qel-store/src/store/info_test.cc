#include "store/info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/testing/lease_holder.h"
#include "proto/testing/eventually.h"
#include "store/atomic.h"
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
  platform::fs::Dir folder() const { return platform::fs::Dir::open(dir.path()).value(); }
};

TEST(Info, SetterKeepsOrderAndDropsUnknownKeys) {
  Owl owl;
  owl.put(R"({"extra":1,)" + kRequired + "}");
  ASSERT_TRUE(set_viewer_count(owl.folder(), 3));
  EXPECT_EQ(owl.get(), "{" + kRequired + R"(,"viewer_count":3})");
  EXPECT_TRUE(fs::exists(owl.dir.path() / ".info.lock"));
  EXPECT_FALSE(fs::exists(owl.dir.path() / "info.json.tmp"));
}

TEST(Info, SettersSetAndClearTheirOwnField) {
  Owl owl;
  owl.put("{" + kRequired + R"(,"driven_by":"old","viewer_count":2,"input_backpressure":false})");
  ASSERT_TRUE(set_input_backpressure(owl.folder(), false));  // false present: removed
  EXPECT_EQ(owl.get(), "{" + kRequired + R"(,"driven_by":"old","viewer_count":2})");
  ASSERT_TRUE(set_input_backpressure(owl.folder(), true));
  ASSERT_TRUE(set_driven_by(owl.folder(), "brain-7"));
  EXPECT_EQ(owl.get(), "{" + kRequired + R"(,"driven_by":"brain-7","viewer_count":2,"input_backpressure":true})");
  ASSERT_TRUE(set_viewer_count(owl.folder(), 0));
  ASSERT_TRUE(set_driven_by(owl.folder(), std::nullopt));
  ASSERT_TRUE(set_input_backpressure(owl.folder(), false));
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
    auto r = set_viewer_count(owl.folder(), 1);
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
  ASSERT_TRUE(set_driven_by(owl.folder(), "x"));
  EXPECT_EQ(owl.get(), R"({"id":"a","started":"b","pid":"0042","session_id":"c","state":"d","driven_by":"x"})");
}

TEST(Info, MissingFileFailsAndCreatesOnlyTheLock) {
  Owl owl;
  auto r = set_driven_by(owl.folder(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "info.json absent or unreadable");
  EXPECT_TRUE(fs::exists(owl.dir.path() / ".info.lock"));
  EXPECT_FALSE(fs::exists(owl.info()));
}

TEST(Info, MissingFolderFailsAndCreatesNothing) {
  testing::ScratchDir dir;
  auto r = update(dir.path() / "gone", [](InfoJson& rec) { rec.viewer_count = 2; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

// Waits (bounded) until the kernel lists `pid` as blocked on a flock.
bool blocked_on_lock(pid_t pid) {
  if (!std::ifstream("/proc/locks")) return false;
  return testing::eventually(
      [&] {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
          std::istringstream fields(line);
          std::string num, arrow, kind, advisory, mode, owner;
          fields >> num >> arrow >> kind >> advisory >> mode >> owner;
          if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
        }
        return false;
      },
      testing::kHangBound);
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

// The broker opens an owl's folder from the owlery and follows no link below
// it: a link as the owl's folder, as its base owl's folder or as the base's
// "nested" folder is refused like a name that leaves the owlery, while a
// folder not made yet is merely missing. The owlery itself may be a link.
TEST(Info, OwlFolderIsOpenedWithoutFollowingALinkBelowTheOwlery) {
  testing::ScratchDir root;
  const fs::path home = root.path() / "home";
  const fs::path owlery = home / "owlery";
  const fs::path out = root.path() / "outside";
  for (const fs::path& p : {owlery / "plain", owlery / "rbase" / "nested" / "rbase-w1", owlery / "nbase",
                            out / "nested" / "lbase-w2", out / "nbase-psyche"}) {
    fs::create_directories(p);
  }
  fs::create_symlink(out, owlery / "linked");
  fs::create_symlink(out, owlery / "lbase");
  fs::create_symlink(out, owlery / "nbase" / "nested");
  fs::create_symlink(owlery, root.path() / "owlery-link");
  testing::EnvGuard env("QEL_HOME", home.string());

  const auto link = [](const fs::path& p) {
    return IoError(ErrorKind::InvalidData, "open " + p.string() + ": a link, not followed");
  };
  struct Case {
    const char* name;
    fs::path owlery;
    IoError want;  // empty text: opened at owlery / opened
    fs::path opened = {};
  };
  const Case cases[] = {
      {"plain", owlery, {}, "plain"},
      {"rbase-w1", owlery, {}, "rbase/nested/rbase-w1"},
      {"plain", root.path() / "owlery-link", {}, "plain"},
      {"linked", owlery, link(owlery / "linked")},
      {"lbase-w2", owlery, link(owlery / "lbase")},
      {"nbase-psyche", owlery, link(owlery / "nbase" / "nested")},
      {"../outside", owlery, IoError(ErrorKind::InvalidData, R"(owl folder of "../outside" is outside the owlery)")},
      {"missing", owlery,
       IoError(ErrorKind::NotFound, "open " + (owlery / "missing").string() + ": No such file or directory", ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = open_owl_dir_in(c.owlery, c.name);
    if (c.want.text.empty()) {
      ASSERT_TRUE(dir) << dir.error().text;
      EXPECT_EQ(dir->path(), c.owlery / c.opened);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error(), c.want);
    }
    if (c.owlery == owlery) {
      EXPECT_EQ(owl_dir_refused(c.name), c.want.kind == ErrorKind::InvalidData);
    }
  }
}

// A folder held open is where the update lands, even when its path has been
// swapped for a link to elsewhere since: nothing is locked or written there.
TEST(Info, UpdateLandsInTheHeldFolderAfterItsPathBecameALink) {
  testing::ScratchDir root;
  const fs::path owlery = root.path() / "owlery";
  const fs::path out = root.path() / "outside";
  fs::create_directories(owlery / "owl");
  fs::create_directories(out);
  const std::string record = "{" + kRequired + "}";
  testing::write_all(owlery / "owl" / "info.json", record);
  testing::write_all(out / "info.json", record);
  auto dir = open_owl_dir_in(owlery, "owl");
  ASSERT_TRUE(dir) << dir.error().text;

  fs::rename(owlery / "owl", owlery / "moved");
  fs::create_symlink(out, owlery / "owl");
  ASSERT_TRUE(set_driven_by(*dir, "d"));
  EXPECT_EQ(testing::read_all(owlery / "moved" / "info.json"), "{" + kRequired + R"(,"driven_by":"d"})");
  EXPECT_EQ(testing::read_all(out / "info.json"), record);
  EXPECT_FALSE(fs::exists(out / ".info.lock"));
  // Opened afresh, the folder is refused.
  EXPECT_EQ(open_owl_dir_in(owlery, "owl").error().kind, ErrorKind::InvalidData);
}

// A link in an owl's folder where its lock, info.json or the temporary
// would be is not followed: the update fails and nothing outside changes or
// appears.
TEST(Info, LinksInTheOwlFolderAreNotFollowed) {
  for (const char* name : {LOCK_FILE, INFO_FILE, "info.json.tmp"}) {
    SCOPED_TRACE(name);
    Owl owl;
    testing::ScratchDir out;
    if (std::string(name) != INFO_FILE) owl.put("{" + kRequired + "}");
    testing::write_all(out.path() / "target", "T");
    fs::create_symlink(out.path() / "target", owl.dir.path() / name);
    EXPECT_FALSE(set_viewer_count(owl.folder(), 1));
    fs::remove(owl.dir.path() / name);
    fs::create_symlink(out.path() / "new", owl.dir.path() / name);
    EXPECT_FALSE(set_viewer_count(owl.folder(), 1));
    EXPECT_EQ(testing::read_all(out.path() / "target"), "T");
    EXPECT_FALSE(fs::exists(out.path() / "new"));
    if (std::string(name) != INFO_FILE) {
      EXPECT_EQ(owl.get(), "{" + kRequired + "}");
    }
  }
}

// A FIFO in an owl's folder where its lock, info.json or the temporary
// would be fails the update at once, within the publisher's lock wait and
// without touching info.json: none of them is opened in a way that waits
// for the FIFO's other end.
TEST(Info, FifosInTheOwlFolderFailTheUpdateAtOnce) {
  struct Case {
    const char* name;
    ErrorKind kind;
    std::string text;  // "{path}": the FIFO's path
  };
  const Case cases[] = {
      {LOCK_FILE, ErrorKind::InvalidData, "lock {path}: not a regular file"},
      {INFO_FILE, ErrorKind::NotFound, "info.json absent or unreadable"},
      {"info.json.tmp", ErrorKind::InvalidData, "write {path}: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owl owl;
    const std::string record = "{" + kRequired + "}";
    if (std::string(c.name) != INFO_FILE) owl.put(record);
    const fs::path fifo = owl.dir.path() / c.name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string want = fmt::format(fmt::runtime(c.text), fmt::arg("path", fifo.string()));
    using Wait = std::optional<std::chrono::milliseconds>;
    for (const Wait wait : {Wait(std::chrono::milliseconds(500)), Wait()}) {
      auto r = set_viewer_count(owl.folder(), 1, wait);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), IoError(c.kind, want));
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    if (std::string(c.name) != INFO_FILE) {
      EXPECT_EQ(owl.get(), record);
    }
  }
}

// What the broker's publications allow an update (the lock and the opens).
constexpr std::chrono::milliseconds kPublisherWait{500};

// Another process of the user (a file server, a cache) holds a lease on a
// file that an update or a store write opens, and gives it up 30 ms after
// that open has begun to break it: the open waits it out, as a plain open
// would, and the step succeeds, within the publisher's wait where it has one.
TEST(Info, OpensWaitOutALeaseGivenUpSoon) {
  const std::string record = "{" + kRequired + "}";
  struct Case {
    const char* name;
    const char* leased;  // the file in the owl's folder under the lease
    int lease;
    std::function<IoResult<void>(const Owl&)> step;
    std::string info_after;  // info.json once the step is done
  };
  const Case cases[] = {
      {"lock file", LOCK_FILE, F_RDLCK,
       [](const Owl& o) -> IoResult<void> {
         auto lock = platform::FileLock::exclusive(o.dir.path() / LOCK_FILE);
         if (!lock) return std::unexpected(lock.error());
         return {};
       },
       record},
      {"whole-file write", INFO_FILE, F_RDLCK,
       [&](const Owl& o) { return platform::fs::write_private_file(o.info(), record + " "); }, record + " "},
      {"atomic write over a temporary left behind", "info.json.tmp", F_RDLCK,
       [&](const Owl& o) { return atomic::write(o.info(), record + " "); }, record + " "},
      {"update, lease on its lock file", LOCK_FILE, F_RDLCK,
       [](const Owl& o) { return set_driven_by(o.folder(), "brain-7", kPublisherWait); },
       "{" + kRequired + R"(,"driven_by":"brain-7"})"},
      {"update, write lease on info.json", INFO_FILE, F_WRLCK,
       [](const Owl& o) { return set_driven_by(o.folder(), "brain-7", kPublisherWait); },
       "{" + kRequired + R"(,"driven_by":"brain-7"})"},
      {"update, lease on the temporary", "info.json.tmp", F_RDLCK,
       [](const Owl& o) { return set_viewer_count(o.folder(), 2, kPublisherWait); },
       "{" + kRequired + R"(,"viewer_count":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owl owl;
    owl.put(record);
    if (!fs::exists(owl.dir.path() / c.leased)) testing::write_all(owl.dir.path() / c.leased, "");
    testing::LeaseHolder holder(owl.dir.path() / c.leased, c.lease, std::chrono::milliseconds(30));
    if (holder.refused() == EINVAL) GTEST_SKIP() << "the temporary folder's file system takes no leases";
    ASSERT_EQ(holder.refused(), 0);
    auto done = c.step(owl);
    EXPECT_TRUE(done) << done.error().text;
    // The step met the lease (broke it) rather than slipping past it.
    EXPECT_EQ(holder.finish(), testing::LeaseHolder::kGaveUpAfterBreak);
    if (done) {
      EXPECT_EQ(owl.get(), c.info_after);
    }
  }
}

// A failed update tells an absent info.json (nothing to publish to) from
// one that is there but cannot be used, by the code it carries; the text is
// the same.
TEST(Info, FailedUpdateTellsAnAbsentFileFromAnUnusableOne) {
  struct Case {
    const char* name;
    std::function<void(const Owl&)> setup;
    int os_code;
  };
  const Case cases[] = {
      {"absent", [](const Owl&) {}, ENOENT},
      {"not a record", [](const Owl& o) { o.put("{}"); }, 0},
      {"a FIFO", [](const Owl& o) { ASSERT_EQ(::mkfifo(o.info().c_str(), 0600), 0); }, 0},
      {"a link", [](const Owl& o) { fs::create_symlink(o.dir.path() / "elsewhere", o.info()); }, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owl owl;
    c.setup(owl);
    auto r = set_driven_by(owl.folder(), "x", std::chrono::milliseconds(500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IoError(ErrorKind::NotFound, "info.json absent or unreadable", c.os_code))
        << r.error().text << " (code " << r.error().os_code << ")";
  }
}

}  // namespace
}  // namespace qel::info
