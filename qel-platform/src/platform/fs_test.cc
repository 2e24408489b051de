/*
 * Exercises the fs calls and FileLock against a real folder made fresh for each test, with FIFOs,
 * a bound Unix socket, /dev/null, links and a lease held elsewhere standing in for what another
 * process might put at a name. Most tests run a table of cases under SCOPED_TRACE and compare
 * whole IoError values, so the error kind, the full text ("{verb} {path}: {system text}") and the
 * os_code are all checked at once. The lease test skips itself where the temporary folder's file
 * system refuses leases.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/testing/lease_holder.h"
#include "proto/testing/bytes.h"

namespace qel::platform {
namespace {

namespace stdfs = std::filesystem;

// A folder of this test's own under the system's temporary folder, removed
// with whatever is left in it.
class FsTest : public ::testing::Test {
 protected:
  // The process id and the test name keep concurrent runs of this binary, and the tests within one
  // run, out of each other's folders.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = stdfs::temp_directory_path() / ("qel-fs-" + std::to_string(::getpid()) + "-" + info->name());
    // This clears anything left by an earlier run with the same pid; without it create_directory
    // would return false and the assert would fail.
    stdfs::remove_all(dir_);
    ASSERT_TRUE(stdfs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    stdfs::remove_all(dir_, ec);
  }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Only the permission bits are kept, setuid, setgid and sticky included, so a 0600 regular
    // file compares as 0600 and not 0100600.
    return st.st_mode & 07777;
  }
  // Files are written through ofstream here, not through the calls under test, so that setting up
  // a case never depends on them.
  static void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // A Unix socket bound at `p`, held open by the returned handle.
  static Fd bind_socket(const stdfs::path& p) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = p.string();
    // sun_path must hold the name plus its NUL; copy writes at most sizeof-1 bytes, and the
    // value-initialised addr supplies the terminator.
    EXPECT_LT(name.size(), sizeof addr.sun_path);
    name.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << p;
    return fd;
  }

  stdfs::path dir_;
};

// The rewrite checks truncation: writing "short" over the 11 bytes of "longer text" without it
// would leave "shortr text".
TEST_F(FsTest, PrivateFileIsCreatedOwnerOnlyAndTruncatedOnRewrite) {
  const auto p = dir_ / "f";
  ASSERT_TRUE(fs::write_private_file(p, "longer text"));
  EXPECT_EQ(mode_of(p), 0600u);
  ASSERT_TRUE(fs::write_private_file(p, "short"));
  EXPECT_EQ(*fs::read_regular_file(p), "short");
  ASSERT_TRUE(fs::write_private_file(p, ""));
  EXPECT_EQ(*fs::read_regular_file(p), "");
}

TEST_F(FsTest, AppendingCreatesOwnerOnlyAndKeepsWhatWasThere) {
  const auto p = dir_ / "log";
  // Each line opens its own stream, so the second open must keep "one\n" (append, no truncation);
  // fclose also closes the descriptor the stream took over.
  for (const char* line : {"one\n", "two\n"}) {
    auto file = fs::open_private_append(p);
    ASSERT_TRUE(file);
    ASSERT_GE(std::fputs(line, *file), 0);
    ASSERT_EQ(std::fclose(*file), 0);
  }
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(*fs::read_regular_file(p), "one\ntwo\n");
}


// Appends land at the end, whatever the length was cut to before them.
TEST_F(FsTest, AppendFileKeepsItsLengthAndAppendsAfterACut) {
  // "one\ntw" is 6 bytes, so the reopen sees 6; truncate(4) keeps "one\n", and the append lands at
  // byte 4 because appends go to the current end.
  const auto p = dir_ / "journal";
  {
    auto fresh = fs::AppendFile::open(p);
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_EQ(fresh->size_at_open(), 0u);
    ASSERT_TRUE(fresh->append_synced(testing::bytes("one\ntw")));
  }
  EXPECT_EQ(mode_of(p), 0600u);
  auto again = fs::AppendFile::open(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size_at_open(), 6u);
  ASSERT_TRUE(again->truncate(4));
  ASSERT_TRUE(again->append_synced(testing::bytes("two\n")));
  EXPECT_EQ(*fs::read_regular_file(p), "one\ntwo\n");
}

// Only a regular file will do, and nothing waits for a FIFO's reader.
TEST_F(FsTest, AppendFileRefusesWhatIsNotARegularFile) {
  // With no reader the FIFO's write open fails with ENXIO and is refused; /dev/null opens and is
  // refused after fstat; a folder fails with EISDIR as a system error. The texts have no verb,
  // since AppendFile::open passes the bare path as both texts.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    stdfs::path path;
    IoError want;
  };
  const Case cases[] = {
      {"fifo", dir_ / "fifo", IoError(ErrorKind::InvalidData, (dir_ / "fifo").string() + ": not a regular file")},
      {"device", "/dev/null", IoError(ErrorKind::InvalidData, "/dev/null: not a regular file")},
      {"folder", dir_, IoError(ErrorKind::Other, dir_.string() + ": Is a directory", EISDIR)},
      {"missing folder", dir_ / "no" / "j",
       IoError(ErrorKind::NotFound, (dir_ / "no" / "j").string() + ": No such file or directory", ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = fs::AppendFile::open(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.want) << opened.error().text;
  }
}

TEST_F(FsTest, ReadsAFileLargerThanOneReadWhole) {
  std::string big;
  // The i * 7 pattern puts every byte value, zero included, into the file. 100000 bytes read in
  // 8192-byte chunks take 12 full reads and then one of 1696.
  for (int i = 0; i < 100'000; ++i) big.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(fs::write_private_file(dir_ / "big", big));
  EXPECT_EQ(*fs::read_regular_file(dir_ / "big"), big);
}

// Each failure names the step and the path, then the system's text.
TEST_F(FsTest, ErrorsNameTheStepAndThePath) {
  const auto missing = dir_ / "no" / "f";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const Fd socket = bind_socket(dir_ / "sock");
  struct Case {
    const char* name;
    IoError got;
    IoError want;
  };
  // A success turns into a default IoError, so an unexpected success shows up as a visible
  // mismatch.
  const auto err = [](auto r) { return r ? IoError() : r.error(); };
  // The same FIFO is refused two ways: a read open succeeds without a writer and is refused after
  // fstat, while a write open gets ENXIO. link, unlink and append carry only the system text, with
  // no step or path.
  const Case cases[] = {
      {"create", err(fs::write_private_file(missing, "x")),
       IoError(ErrorKind::NotFound, "create " + missing.string() + ": No such file or directory", ENOENT)},
      {"open", err(fs::read_regular_file(missing)),
       IoError(ErrorKind::NotFound, "open " + missing.string() + ": No such file or directory", ENOENT)},
      {"fifo", err(fs::read_regular_file(dir_ / "fifo")),
       IoError(ErrorKind::InvalidData, "read " + (dir_ / "fifo").string() + ": not a regular file")},
      {"folder", err(fs::read_regular_file(dir_)),
       IoError(ErrorKind::InvalidData, "read " + dir_.string() + ": not a regular file")},
      {"write fifo", err(fs::write_private_file(dir_ / "fifo", "x")),
       IoError(ErrorKind::InvalidData, "write " + (dir_ / "fifo").string() + ": not a regular file")},
      {"write device", err(fs::write_private_file("/dev/null", "x")),
       IoError(ErrorKind::InvalidData, "write /dev/null: not a regular file")},
      {"read socket", err(fs::read_regular_file(dir_ / "sock")),
       IoError(ErrorKind::InvalidData, "read " + (dir_ / "sock").string() + ": not a regular file")},
      {"write socket", err(fs::write_private_file(dir_ / "sock", "x")),
       IoError(ErrorKind::InvalidData, "write " + (dir_ / "sock").string() + ": not a regular file")},
      {"rename", err(fs::rename(missing, dir_ / "g")),
       IoError(ErrorKind::NotFound,
               "rename " + missing.string() + " -> " + (dir_ / "g").string() + ": No such file or directory", ENOENT)},
      {"link", err(fs::link(missing, dir_ / "g")), IoError(ErrorKind::NotFound, "No such file or directory", ENOENT)},
      {"unlink", err(fs::unlink(missing)), IoError(ErrorKind::NotFound, "No such file or directory", ENOENT)},
      {"append", err(fs::open_private_append(missing)),
       IoError(ErrorKind::NotFound, "No such file or directory", ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST_F(FsTest, LinkNeverReplacesAndUnlinkLeavesTheOtherName) {
  put(dir_ / "a", "A");
  put(dir_ / "b", "B");
  // link never replaces: b must still read "B". After a is unlinked, c still reaches the same
  // data.
  auto taken = fs::link(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_code, EEXIST);
  EXPECT_EQ(*fs::read_regular_file(dir_ / "b"), "B");
  ASSERT_TRUE(fs::link(dir_ / "a", dir_ / "c"));
  ASSERT_TRUE(fs::unlink(dir_ / "a"));
  EXPECT_EQ(*fs::read_regular_file(dir_ / "c"), "A");
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
}

TEST_F(FsTest, RenameReplacesTheTarget) {
  put(dir_ / "a", "A");
  put(dir_ / "b", "B");
  ASSERT_TRUE(fs::rename(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(*fs::read_regular_file(dir_ / "b"), "A");
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
}

TEST_F(FsTest, PrivateFoldersAreCreatedOwnerOnlyEachOfThem) {
  const auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(fs::create_private_dirs(deep));
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  // An existing chain is fine; here each part's mkdir fails with EEXIST, and is_directory lets it
  // through.
  EXPECT_TRUE(fs::create_private_dirs(deep));  // existing: fine
  // An empty path returns success at once, with no mkdir.
  EXPECT_TRUE(fs::create_private_dirs({}));
  put(dir_ / "file", "");
  // mkdir of dir_/file hits EEXIST on a regular file, so the error is ENOTDIR and names dir_/file,
  // the first part that failed, not x.
  auto blocked = fs::create_private_dirs(dir_ / "file" / "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            IoError(ErrorKind::Other, "create folder " + (dir_ / "file").string() + ": Not a directory", ENOTDIR));
}

TEST_F(FsTest, RestrictToOwnerTakesEveryoneElseOff) {
  ASSERT_EQ(::mkdir((dir_ / "shared").c_str(), 0755), 0);
  // The chmod is needed because mkdir's 0755 is reduced by the umask.
  ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 0777), 0);
  fs::restrict_to_owner(dir_ / "shared");
  EXPECT_EQ(mode_of(dir_ / "shared"), 0700u);
  // chmod fails on the missing folder, and that failure is dropped.
  fs::restrict_to_owner(dir_ / "missing");  // ignored
}

// is_regular_file uses stat, which follows links, so a link to a file counts and a link to a
// folder does not.
TEST_F(FsTest, RegularFileFollowsLinks) {
  put(dir_ / "f", "x");
  stdfs::create_symlink(dir_ / "f", dir_ / "to-f");
  stdfs::create_symlink(dir_, dir_ / "to-dir");
  struct Case {
    const char* name;
    stdfs::path path;
    bool want;
  };
  const Case cases[] = {
      {"file", dir_ / "f", true},           {"link to a file", dir_ / "to-f", true},
      {"folder", dir_, false},              {"link to a folder", dir_ / "to-dir", false},
      {"missing", dir_ / "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::is_regular_file(c.path), c.want);
  }
}

// A folder is reached from the held one part by part, and a part that is a
// link, dangling or not, ends the walk there: nothing past it is opened.
TEST_F(FsTest, DirOpensBelowWithoutFollowingALink) {
  const auto top = dir_ / "top";
  stdfs::create_directories(top / "a" / "b");
  stdfs::create_directories(dir_ / "elsewhere" / "x");
  stdfs::create_symlink(dir_ / "elsewhere", top / "la");
  stdfs::create_symlink(dir_ / "elsewhere", top / "a" / "lb");
  stdfs::create_symlink(dir_ / "gone", top / "dangling");
  put(top / "a" / "file", "");
  auto held = fs::Dir::open(top);
  ASSERT_TRUE(held) << held.error().text;
  struct Case {
    const char* name;
    stdfs::path relative;
    IoError want;  // empty text: opened
    stdfs::path opened = {};
  };
  const auto link = [&](const stdfs::path& p) {
    return IoError(ErrorKind::InvalidData, "open " + p.string() + ": a link, not followed");
  };
  // Iterating "./a//b/" yields ".", "a", "", "b", ""; the "." and empty parts are skipped. The
  // text for ".." names the path up to that part, top/a/.., and an absolute relative replaces top
  // in `shown` before the refusal.
  const Case cases[] = {
      {"folders", "a/b", {}, top / "a" / "b"},
      {"dots and doubled slashes", "./a//b/", {}, top / "a" / "b"},
      {"the folder itself", ".", {}, top},
      {"a link", "la", link(top / "la")},
      {"past a link", "la/x", link(top / "la")},
      {"a link further down", "a/lb", link(top / "a" / "lb")},
      {"a dangling link", "dangling", link(top / "dangling")},
      {"missing", "a/missing",
       IoError(ErrorKind::NotFound, "open " + (top / "a" / "missing").string() + ": No such file or directory", ENOENT)},
      {"a file", "a/file",
       IoError(ErrorKind::Other, "open " + (top / "a" / "file").string() + ": Not a directory", ENOTDIR)},
      {"up", "a/../a",
       IoError(ErrorKind::InvalidData, "open " + (top / "a" / "..").string() + ": leaves " + top.string())},
      {"absolute", dir_ / "elsewhere", IoError(ErrorKind::InvalidData, "open " + (dir_ / "elsewhere").string() +
                                                                           ": leaves " + top.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto below = held->open_below(c.relative);
    if (c.want.text.empty()) {
      ASSERT_TRUE(below) << below.error().text;
      // open_below returns path_ / relative unnormalised, so each path is compared the same way it
      // was built.
      EXPECT_EQ(below->path(), top / c.relative);
      // The probe is written by path into the expected folder and read back through the new
      // handle, which shows the handle holds that folder.
      put(c.opened / "probe", "p");  // the handle is that folder
      EXPECT_EQ(*below->read_regular_file("probe"), "p");
    } else {
      ASSERT_FALSE(below);
      EXPECT_EQ(below.error(), c.want);
    }
  }
  // The folder opened first is followed when it is a link: where it lies is
  // the caller's choice.
  stdfs::create_symlink(top, dir_ / "to-top");
  // Dir::open uses a plain open, so a link as the first folder is followed. O_DIRECTORY makes a
  // regular file fail with ENOTDIR.
  auto through = fs::Dir::open(dir_ / "to-top");
  ASSERT_TRUE(through);
  EXPECT_TRUE(through->open_below("a/b"));
  auto not_dir = fs::Dir::open(top / "a" / "file");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().os_code, ENOTDIR);
}

// The calls on a held folder reach that folder even after its path was
// swapped for a link, and never follow a name in it that is a link.
TEST_F(FsTest, DirCallsStayInTheFolderHeldOpen) {
  const auto owl = dir_ / "owl";
  const auto outside = dir_ / "outside";
  stdfs::create_directories(owl);
  stdfs::create_directories(outside);
  auto held = fs::Dir::open(owl);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->write_private_file("f", "one"));
  EXPECT_EQ(mode_of(owl / "f"), 0600u);
  ASSERT_TRUE(held->rename("f", "g"));
  EXPECT_EQ(*held->read_regular_file("g"), "one");
  EXPECT_FALSE(stdfs::exists(owl / "f"));

  // The path now leads outside; the handle still holds the moved folder.
  stdfs::rename(owl, dir_ / "moved");
  stdfs::create_symlink(outside, owl);
  ASSERT_TRUE(held->write_private_file("h", "two"));
  ASSERT_TRUE(held->unlink("g"));
  EXPECT_EQ(*fs::read_regular_file(dir_ / "moved" / "h"), "two");
  EXPECT_FALSE(stdfs::exists(dir_ / "moved" / "g"));
  EXPECT_TRUE(stdfs::is_empty(outside));

  // Names that are links, to a file outside or to none yet.
  put(outside / "target", "T");
  stdfs::create_symlink(outside / "target", dir_ / "moved" / "ln");
  stdfs::create_symlink(outside / "new", dir_ / "moved" / "dangling");
  // Under O_NOFOLLOW, a name that is a link fails with ELOOP. That is neither ENXIO nor a lease,
  // so it comes back as the opening error: "create" for writes, "open" for reads and locks.
  const auto loop = [&](const char* verb, const char* name) {
    return IoError(ErrorKind::Other,
                   std::string(verb) + " " + (owl / name).string() + ": Too many levels of symbolic links", ELOOP);
  };
  const auto err = [](auto r) { return r ? IoError() : r.error(); };
  EXPECT_EQ(err(held->read_regular_file("ln")), loop("open", "ln"));
  EXPECT_EQ(err(held->write_private_file("ln", "x")), loop("create", "ln"));
  EXPECT_EQ(err(held->write_private_file("dangling", "x")), loop("create", "dangling"));
  EXPECT_EQ(err(FileLock::exclusive_in(*held, "ln", std::nullopt)), loop("open", "ln"));
  // Even with a wait, ELOOP returns at once, since only a lease is waited out.
  EXPECT_EQ(err(FileLock::exclusive_in(*held, "dangling", std::chrono::milliseconds(1))), loop("open", "dangling"));
  EXPECT_EQ(*fs::read_regular_file(outside / "target"), "T");
  // The link targets are left alone: target keeps "T", and no file "new" is created through the
  // dangling link.
  EXPECT_FALSE(stdfs::exists(outside / "new"));
  EXPECT_TRUE(FileLock::exclusive_in(*held, "lock", std::nullopt));
  EXPECT_TRUE(stdfs::exists(dir_ / "moved" / "lock"));
}

// A lock file that is not a regular file is refused at once, whichever way
// it is taken: opening a FIFO would otherwise wait for its other end with no
// bound at all, before any wait for the lock began.
TEST_F(FsTest, LockRefusesWhatIsNotARegularFileAtOnce) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto refused = [](const stdfs::path& p) {
    return IoError(ErrorKind::InvalidData, "lock " + p.string() + ": not a regular file");
  };
  struct Case {
    const char* name;
    stdfs::path path;
    bool fifo_read = false;  // a reader holds the FIFO open meanwhile
    IoError want;
  };
  const Case cases[] = {
      {"fifo", fifo, false, refused(fifo)},
      {"fifo with a reader", fifo, true, refused(fifo)},
      {"device", "/dev/null", false, refused("/dev/null")},
      {"socket", dir_ / "sock", false, refused(dir_ / "sock")},
      {"folder", dir_ / "sub", false,
       IoError(ErrorKind::Other, "open " + (dir_ / "sub").string() + ": Is a directory", EISDIR)},
  };
  stdfs::create_directory(dir_ / "sub");
  const Fd socket = bind_socket(dir_ / "sock");
  const auto err = [](auto r) { return r ? IoError() : r.error(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader opens with O_NONBLOCK so that it does not wait for a writer. With a reader
    // present, the lock's write open of the FIFO succeeds, and the refusal comes from fstat
    // instead of ENXIO.
    Fd reader(c.fifo_read ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    ASSERT_EQ(reader.valid(), c.fifo_read);
    // For /dev/null the held folder is /dev, so the path call and both Dir calls meet each kind of
    // file by the same name.
    auto held = fs::Dir::open(c.path.parent_path());
    ASSERT_TRUE(held);
    const std::string name = c.path.filename().string();
    EXPECT_EQ(err(FileLock::exclusive(c.path)), c.want);
    EXPECT_EQ(err(FileLock::exclusive_in(*held, name, std::nullopt)), c.want);
    EXPECT_EQ(err(FileLock::exclusive_in(*held, name, std::chrono::milliseconds(500))), c.want);
  }
  // O_CREAT never replaced the FIFO with a regular file.
  EXPECT_TRUE(stdfs::is_fifo(fifo));
}

// A lease another process never gives up holds a bounded open until its
// deadline and no longer: the lock's wait covers its open too, with the
// lock's own time-out text. Each open still begins the lease's break.
TEST_F(FsTest, BoundedOpensGiveUpOnALeaseAtTheirDeadline) {
  const auto p = dir_ / "f";
  put(p, "before");
  auto held = fs::Dir::open(dir_);
  ASSERT_TRUE(held);
  const auto timed_out = [&](const char* verb) {
    return IoError(ErrorKind::TimedOut, std::string(verb) + " " + p.string() + ": held by another");
  };
  const auto err = [](auto r) { return r ? IoError() : r.error(); };
  // With a 50 ms bound, the pauses run 1, 2, 4, 8, 16 ms (31 in all), then at most 20 ms each, the
  // last cut to whatever remains.
  constexpr std::chrono::milliseconds kWait{50};
  struct Case {
    const char* name;
    int lease;  // what the other process holds
    std::function<IoError()> open;
    IoError want;
  };
  // A read lease (F_RDLCK) is broken by write opens, so a read is tried only under a write lease.
  // Both lock cases time out in their open, before flock is reached, and use the lock's own text.
  const Case cases[] = {
      {"lock with a wait", F_RDLCK, [&] { return err(FileLock::exclusive_in(*held, "f", kWait)); },
       timed_out("lock")},
      {"lock until a deadline", F_RDLCK,
       [&] { return err(FileLock::exclusive_in_until(*held, "f", fs::deadline_after(kWait))); }, timed_out("lock")},
      {"write", F_RDLCK, [&] { return err(held->write_private_file("f", "after", fs::deadline_after(kWait))); },
       timed_out("write")},
      {"read under a write lease", F_WRLCK,
       [&] { return err(held->read_regular_file("f", fs::deadline_after(kWait))); }, timed_out("read")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LeaseHolder holder(p, c.lease, std::nullopt);
    if (holder.refused() == EINVAL) GTEST_SKIP() << "the temporary folder's file system takes no leases";
    // Any refusal other than EINVAL means the lease was not set up, so the case cannot test a
    // wait.
    ASSERT_EQ(holder.refused(), 0);
    const IoError got = c.open();
    EXPECT_EQ(got, c.want) << got.text;
    EXPECT_EQ(holder.finish(), testing::LeaseHolder::kGaveUpAfterBreak);
  }
  // The bounded write never opened the file, so its contents are unchanged.
  EXPECT_EQ(*fs::read_regular_file(p), "before");
}

}  // namespace
}  // namespace qel::platform
