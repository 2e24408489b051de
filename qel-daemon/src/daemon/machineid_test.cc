/*
 * Tests the machine id module through its Sources seams. A Fixture points QEL_HOME at a scratch
 * folder and supplies the system id from its own guid field. Its write seam records every content
 * it is handed, then either refuses it or passes it to atomic::write. The cases cover the hash's
 * shape, the system id taking precedence, the order in which system id files are tried, first
 * creation and later reuse of the stored id, blank or non-UTF-8 files being set aside and
 * replaced, and no id at all when the folder cannot be written or the file cannot be read.
 */
#include "daemon/machineid.h"

#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "daemon/release.h"
#include "store/atomic.h"
#include "store/testing/scratch.h"
#include "store/text.h"

namespace qel::machineid {
namespace {

namespace fs = std::filesystem;

// The shape every machine id and every freshly stored raw id must have: exactly 64 characters, all
// lowercase hex digits, so uppercase or a trailing newline fails it.
bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A data folder of its own and no system id, unless a test gives one.
struct Fixture {
  testing::ScratchDir dir;
  testing::EnvGuard env;
  // What the registry_guid seam returns; empty by default, so a test falls through to the stored
  // id unless it sets one.
  std::optional<std::string> guid;
  // Every content the write seam received, in call order, refused ones included; tests count these
  // to prove that a write did or did not happen.
  std::vector<std::string> writes;
  // When false the seam still records the content, then returns a PermissionDenied error without
  // touching the disk.
  bool writable = true;

  // Pointing QEL_HOME at the scratch folder puts the identity folder, and so the stored file,
  // inside dir.
  Fixture() { env.set("QEL_HOME", dir.path().string()); }
  fs::path file() const { return dir.path() / "identity" / "machine-id"; }

  // Both lambdas capture this, so the Sources must not outlive the Fixture, and changes made later
  // to guid or writable are seen by Sources already built.
  Sources sources() {
    return Sources{[this] { return guid; },
                   [this](const fs::path& p, std::string_view c) -> IoResult<void> {
                     writes.emplace_back(c);
                     if (!writable) return std::unexpected(IoError(ErrorKind::PermissionDenied, "read-only", EROFS));
                     return atomic::write(p, c);
                   }};
  }
};

// The expected value is computed apart from hash_id, as sha256_hex of the 15-byte prefix followed
// by the raw id; the second check shows hash_id trims spaces, tabs and CRLF itself.
TEST(MachineId, HashIsPrefixedSha256OfTrimmedRawId) {
  EXPECT_EQ(MACHINE_ID_PREFIX.size(), 15u);
  const std::string want = release::sha256_hex(std::string(MACHINE_ID_PREFIX) + "abc");
  EXPECT_EQ(hash_id("abc"), want);
  EXPECT_EQ(hash_id(" \tabc\r\n"), want);
  EXPECT_TRUE(is_lower_hex64(hash_id("anything")));
  EXPECT_NE(hash_id("abc"), hash_id("abd"));
}

// With a system id present the stored-id path is never reached: no identity folder is created and
// the write seam is never called.
TEST(MachineId, SystemIdWinsAndTheFileIsNeverTouched) {
  Fixture f;
  f.guid = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  EXPECT_EQ(machine_id(f.sources()), hash_id("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_FALSE(fs::exists(f.dir.path() / "identity"));
  EXPECT_TRUE(f.writes.empty());
}

// Missing, blank and non-UTF-8 files are skipped in the given order and the first good one is
// returned trimmed, so order1 yields "f00d" from "  f00d\n", while order2, with no good file,
// yields none.
TEST(MachineId, SystemIdFilesAreReadInOrderTrimmedBlankMeaningNone) {
  testing::ScratchDir dir;
  const fs::path blank = dir.path() / "blank", good = dir.path() / "good", missing = dir.path() / "missing",
                 bad = dir.path() / "bad";
  testing::write_all(blank, " \n");
  testing::write_all(good, "  f00d\n");
  testing::write_all(bad, "\xff\xfe");
  const fs::path order1[] = {missing, blank, bad, good};
  EXPECT_EQ(registry_guid_from(order1), "f00d");
  const fs::path order2[] = {missing, blank};
  EXPECT_EQ(registry_guid_from(order2), std::nullopt);
  // This machine's own source gives either nothing or a trimmed, non-blank id.
  if (auto id = registry_guid()) {
    EXPECT_FALSE(id->empty());
    EXPECT_EQ(*id, std::string(text::trim(*id)));
  }
}

// The first call finds neither a system id nor a file, so it writes exactly one fresh id; every
// later call reads that same file back, and the write count stays at one.
TEST(MachineId, CreatedOnceThenStable) {
  Fixture f;
  const auto first = machine_id(f.sources());
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_lower_hex64(*first));
  ASSERT_EQ(f.writes.size(), 1u);
  const std::string stored = testing::read_all(f.file());
  EXPECT_TRUE(is_lower_hex64(stored));  // 64 hex characters, no line end
  EXPECT_EQ(*first, hash_id(stored));
  // Masking with perms::all drops any special bits, so this checks the identity folder is rwx for
  // its owner and closed to group and others.
  EXPECT_EQ(fs::status(f.dir.path() / "identity").permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_EQ(machine_id(f.sources()), first);
  EXPECT_EQ(machine_id(f.sources()), first);
  EXPECT_EQ(f.writes.size(), 1u);  // never rewritten
  EXPECT_EQ(stored_id(f.sources()), stored);
}

// The stored file is trimmed when read, so a CRLF ending does not change the id, and a readable,
// non-blank file is never rewritten.
TEST(MachineId, StoredIdWithLineEndGivesTheSameId) {
  Fixture f;
  fs::create_directories(f.file().parent_path());
  testing::write_all(f.file(), "some-raw-id\r\n");
  EXPECT_EQ(machine_id(f.sources()), hash_id("some-raw-id"));
  testing::write_all(f.file(), "some-raw-id");
  EXPECT_EQ(machine_id(f.sources()), hash_id("some-raw-id"));
  EXPECT_TRUE(f.writes.empty());
}

TEST(MachineId, BlankOrNonUtf8FileIsReplaced) {
  // Each bad content gets a fresh Fixture; the replacement takes one write, and the new id is the
  // hash of whatever the file now holds.
  for (const char* content : {"  \n", "\xff\xfe"}) {
    Fixture f;
    fs::create_directories(f.file().parent_path());
    testing::write_all(f.file(), content);
    const auto id = machine_id(f.sources());
    ASSERT_TRUE(id);
    EXPECT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(*id, hash_id(testing::read_all(f.file())));
  }
}

// The bad file is renamed to a sibling whose name starts with "machine-id.unreadable-", its bytes
// intact, and the path of that sibling must appear in the stderr captured around the call.
TEST(MachineId, BlankOrNonUtf8FileIsSetAsideBeforeItIsReplaced) {
  for (const char* content : {"  \n", "\xff\xfe"}) {
    Fixture f;
    fs::create_directories(f.file().parent_path());
    testing::write_all(f.file(), content);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(machine_id(f.sources()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(f.file().parent_path())) {
      if (e.path().filename().string().starts_with("machine-id.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_all(aside[0]), content);
    EXPECT_NE(err.find(aside[0].string()), std::string::npos) << err;
  }
}

// Tests run as root, where permission bits do not stop a write. Two ways to
// an unwritable folder: the write seam refusing (as a read-only folder
// would), and a data folder whose path runs through a regular file, so the
// identity folder cannot exist at all.
TEST(MachineId, AbsentWhenTheFolderIsUnwritableAndRetriedLater) {
  // Nothing is cached: each refused write gives no id and leaves no file, so the second call
  // generates a different fresh id and tries again, and once writes are allowed the third content
  // becomes the id.
  Fixture f;
  f.writable = false;
  EXPECT_EQ(machine_id(f.sources()), std::nullopt);
  EXPECT_EQ(machine_id(f.sources()), std::nullopt);
  ASSERT_EQ(f.writes.size(), 2u);
  EXPECT_NE(f.writes[0], f.writes[1]);  // a fresh id each time
  EXPECT_FALSE(fs::exists(f.file()));

  f.writable = true;
  const auto id = machine_id(f.sources());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, hash_id(f.writes[2]));
}

// Repointing QEL_HOME at a regular file makes creating the identity folder fail; both machine_id
// and stored_id then give no id rather than raising an error.
TEST(MachineId, AbsentWhenTheIdentityFolderCannotBeCreated) {
  Fixture f;
  testing::write_all(f.dir.path() / "plain-file", "x");
  f.env.set("QEL_HOME", (f.dir.path() / "plain-file").string());
  Sources real = f.sources();
  EXPECT_EQ(machine_id(real), std::nullopt);
  EXPECT_EQ(stored_id(real), std::nullopt);
}

// A directory at the file's path makes the read fail outright, which differs from a blank or
// non-UTF-8 file: the result is no id, no write, and the directory stays where it is.
TEST(MachineId, UnreadableFileIsLeftAlone) {
  Fixture f;
  fs::create_directories(f.file());  // a folder where the file should be: reading fails
  EXPECT_EQ(machine_id(f.sources()), std::nullopt);
  EXPECT_TRUE(f.writes.empty());
  EXPECT_TRUE(fs::is_directory(f.file()));
}

// Uses the real sources with a scratch QEL_HOME; whatever this host provides, any id must be well
// formed and a second call must return the same one.
TEST(MachineId, RealSourcesGiveAnIdOrNone) {
  Fixture f;
  const auto id = machine_id();
  if (id) {
    EXPECT_TRUE(is_lower_hex64(*id));
  }
  EXPECT_EQ(machine_id(), id);
}

}  // namespace
}  // namespace qel::machineid
