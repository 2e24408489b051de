/*
 * Tests the atomic writer: how the temporary is named, replacing a target through that temporary,
 * refusing a missing folder or a FIFO, and retrying the rename by its transient-error rule and
 * backoff. ScriptedRename swaps in the rename and pause operations. Each test can then script
 * rename failures and record the pauses the retry loop asks for instead of sleeping. Several tests
 * list the folder afterwards to check that no temporary stays behind, whether the write succeeded
 * or failed.
 */
#include "store/atomic.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "store/testing/scratch.h"

namespace qel::atomic {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A rename that fails with a scripted list of errors, then does the real rename.
struct ScriptedRename {
  // Errors returned by the first calls, one per call in order; once used up, each further call
  // does the real rename.
  std::vector<IoError> failures;
  int calls = 0;
  // Each pause asked for between attempts, recorded instead of slept, so tests stay fast and can
  // compare the whole backoff sequence.
  std::vector<milliseconds> pauses;

  Ops ops() {
    return Ops{[this](const fs::path& from, const fs::path& to) -> IoResult<void> {
                 // The post-increment makes i the zero-based index of this call, so the first call
                 // gets failures[0] and calls ends as the number of renames tried.
                 const std::size_t i = static_cast<std::size_t>(calls++);
                 if (i < failures.size()) return std::unexpected(failures[i]);
                 return system_ops().rename(from, to);
               },
               [this](milliseconds d) { pauses.push_back(d); }};
  }
};

TEST(Atomic, TempNameRule) {
  EXPECT_EQ(temp_path("/a/info.json"), fs::path("/a/info.json.tmp"));
  EXPECT_EQ(temp_path("/a/b/"), fs::path("/a/b/epoch.tmp"));
  // When the path ends in a slash or its last part ends in that byte, the temporary is epoch.tmp
  // in the path's parent_path.
  EXPECT_EQ(temp_path("/a/bad\xff"), fs::path("/a/epoch.tmp"));
}

TEST(Atomic, ReplacesTargetAndLeavesNoTemporary) {
  testing::ScratchDir dir;
  const fs::path target = dir.path() / "info.json";
  // The old text is longer than the new, so reading exactly "new" shows the file was replaced
  // rather than overwritten in place with an old tail left.
  testing::write_all(target, "old contents that are longer");
  ASSERT_TRUE(write(target, "new"));
  EXPECT_EQ(testing::read_all(target), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "info.json.tmp"));
  // The written file carries owner read and write only, with no group or other bits.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Atomic, MissingFolderIsNotCreated) {
  testing::ScratchDir dir;
  auto r = write(dir.path() / "nope" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  // The write fails with NotFound instead of making the parent folders.
  EXPECT_FALSE(fs::exists(dir.path() / "nope"));
}

// A FIFO where the temporary belongs fails the write at once, by path or in
// a held folder, instead of waiting for a reader; the target is left alone.
TEST(Atomic, FifoAtTheTemporaryIsRefusedWithoutWaiting) {
  testing::ScratchDir dir;
  const fs::path target = dir.path() / "roster.json";
  const fs::path tmp = dir.path() / "roster.json.tmp";
  testing::write_all(target, "old");
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  // Both the path form and the held-folder form must give this same error, naming the temporary's
  // path.
  const IoError want(ErrorKind::InvalidData, "write " + tmp.string() + ": not a regular file");
  auto by_path = write(target, "new");
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error(), want);
  auto held = platform::fs::Dir::open(dir.path());
  ASSERT_TRUE(held);
  auto in_folder = write_in(*held, "roster.json", "new");
  ASSERT_FALSE(in_folder);
  EXPECT_EQ(in_folder.error(), want);
  EXPECT_EQ(testing::read_all(target), "old");
  // The FIFO is neither removed nor replaced.
  EXPECT_TRUE(fs::is_fifo(tmp));
}

TEST(Atomic, TransientFailuresAreRetriedThenSucceed) {
  testing::ScratchDir dir;
  const fs::path target = dir.path() / "roster.json";
  ScriptedRename rename;
  rename.failures = {IoError::from_errno(EACCES), IoError::from_errno(EBUSY), IoError::from_errno(EPERM)};
  ASSERT_TRUE(write(target, "data", rename.ops()));
  EXPECT_EQ(rename.calls, 4);
  // Three scripted failures and then the real rename give four calls, with backoff(1), backoff(2)
  // and backoff(3) = 2, 4 and 6 ms between them.
  EXPECT_EQ(rename.pauses, (std::vector<milliseconds>{milliseconds(2), milliseconds(4), milliseconds(6)}));
  EXPECT_EQ(testing::read_all(target), "data");
}

TEST(Atomic, PersistentTransientFailureStopsAfterTenAttempts) {
  testing::ScratchDir dir;
  const fs::path target = dir.path() / "roster.json";
  testing::write_all(target, "old");
  ScriptedRename rename;
  for (int i = 0; i < 20; ++i) rename.failures.push_back(IoError::from_errno(ETXTBSY, "attempt " + std::to_string(i)));
  auto r = write(target, "new", rename.ops());
  ASSERT_FALSE(r);
  // Twenty failures are scripted, more than the loop uses, so the loop stops on its own count; the
  // tenth (index 9) is returned, so RENAME_ATTEMPTS must be ten.
  EXPECT_EQ(r.error().text, rename.failures[9].text);  // the tenth error
  EXPECT_EQ(rename.calls, RENAME_ATTEMPTS);
  std::vector<milliseconds> want;
  // Ten attempts give nine pauses, since none follows the last attempt.
  for (int n = 1; n <= 9; ++n) want.push_back(milliseconds(2 * n));
  EXPECT_EQ(rename.pauses, want);
  EXPECT_EQ(testing::read_all(target), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "roster.json.tmp"));
}

TEST(Atomic, OtherOsErrorFailsAtOnce) {
  testing::ScratchDir dir;
  const fs::path target = dir.path() / "roster.json";
  ScriptedRename rename;
  rename.failures = {IoError::from_errno(EXDEV)};
  auto r = write(target, "new", rename.ops());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EXDEV);
  // EXDEV is not transient, so there is one call and no pause.
  EXPECT_EQ(rename.calls, 1);
  EXPECT_TRUE(rename.pauses.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "roster.json.tmp"));
  // The target never existed, and the failed rename leaves it absent.
  EXPECT_FALSE(fs::exists(target));
}

// A present os_code decides alone, even against a PermissionDenied kind; only without a code does
// the kind decide, and only PermissionDenied then counts as transient.
TEST(Atomic, TransientRule) {
  struct Row { const char* name; IoError error; bool transient; };
  const Row rows[] = {
      {"EACCES", IoError::from_errno(EACCES), true},
      {"EPERM", IoError::from_errno(EPERM), true},
      {"EBUSY", IoError::from_errno(EBUSY), true},
      {"ETXTBSY", IoError::from_errno(ETXTBSY), true},
      {"ENOENT", IoError::from_errno(ENOENT), false},
      {"EXDEV", IoError::from_errno(EXDEV), false},
      {"code wins over kind", IoError(ErrorKind::PermissionDenied, "x", EIO), false},
      {"no code, permission denied", IoError(ErrorKind::PermissionDenied, "x"), true},
      {"no code, other kind", IoError(ErrorKind::Other, "x"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_transient(row.error), row.transient);
  }
}

TEST(Atomic, BackoffIsTwiceTheAttemptCappedAtFifty) {
  EXPECT_EQ(backoff(1), milliseconds(2));
  EXPECT_EQ(backoff(9), milliseconds(18));
  // 2 × 25 = 50 reaches the cap exactly; 100 would give 200 and is held at 50.
  EXPECT_EQ(backoff(25), milliseconds(50));
  EXPECT_EQ(backoff(100), milliseconds(50));
}

TEST(Atomic, RetryReturnsTheOperationsValue) {
  int calls = 0;
  std::vector<milliseconds> pauses;
  auto r = retry(
      3,
      [&]() -> IoResult<int> {
        // Fails on calls 1 and 2 and succeeds on the third, the last of 3 allowed, so two pauses
        // are recorded.
        if (++calls < 3) return std::unexpected(IoError(ErrorKind::PermissionDenied, "busy"));
        return 7;
      },
      [&](milliseconds d) { pauses.push_back(d); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(pauses.size(), 2u);
}

}  // namespace
}  // namespace qel::atomic
