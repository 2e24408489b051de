#include "platform/fs.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "proto/testing/bytes.h"

namespace qel::platform {
namespace {

namespace stdfs = std::filesystem;

// A folder of this test's own under the system's temporary folder, removed
// with whatever is left in it.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = stdfs::temp_directory_path() / ("qel-fs-" + std::to_string(::getpid()) + "-" + info->name());
    stdfs::remove_all(dir_);
    ASSERT_TRUE(stdfs::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  stdfs::path dir_;
};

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
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    stdfs::path path;
    IoError want;
  };
  const Case cases[] = {
      // Without a reader a FIFO cannot be opened for writing at all.
      {"fifo", dir_ / "fifo", IoError(ErrorKind::Other, (dir_ / "fifo").string() + ": No such device or address", ENXIO)},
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
  for (int i = 0; i < 100'000; ++i) big.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(fs::write_private_file(dir_ / "big", big));
  EXPECT_EQ(*fs::read_regular_file(dir_ / "big"), big);
}

// Each failure names the step and the path, then the system's text.
TEST_F(FsTest, ErrorsNameTheStepAndThePath) {
  const auto missing = dir_ / "no" / "f";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    IoError got;
    IoError want;
  };
  const auto err = [](auto r) { return r ? IoError() : r.error(); };
  const Case cases[] = {
      {"create", err(fs::write_private_file(missing, "x")),
       IoError(ErrorKind::NotFound, "create " + missing.string() + ": No such file or directory", ENOENT)},
      {"open", err(fs::read_regular_file(missing)),
       IoError(ErrorKind::NotFound, "open " + missing.string() + ": No such file or directory", ENOENT)},
      {"fifo", err(fs::read_regular_file(dir_ / "fifo")),
       IoError(ErrorKind::InvalidData, "read " + (dir_ / "fifo").string() + ": not a regular file")},
      {"folder", err(fs::read_regular_file(dir_)),
       IoError(ErrorKind::InvalidData, "read " + dir_.string() + ": not a regular file")},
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
  EXPECT_TRUE(fs::create_private_dirs(deep));  // existing: fine
  EXPECT_TRUE(fs::create_private_dirs({}));
  put(dir_ / "file", "");
  auto blocked = fs::create_private_dirs(dir_ / "file" / "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            IoError(ErrorKind::Other, "create folder " + (dir_ / "file").string() + ": Not a directory", ENOTDIR));
}

TEST_F(FsTest, RestrictToOwnerTakesEveryoneElseOff) {
  ASSERT_EQ(::mkdir((dir_ / "shared").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 0777), 0);
  fs::restrict_to_owner(dir_ / "shared");
  EXPECT_EQ(mode_of(dir_ / "shared"), 0700u);
  fs::restrict_to_owner(dir_ / "missing");  // ignored
}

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

}  // namespace
}  // namespace qel::platform
