/*
 * Tests the owl-folder info.json publisher with QEL_HOME pointed at a scratch folder. Each case
 * rebuilds the owl folder and plants a file, link or FIFO, then publishes. It captures standard
 * error to check for exactly one INFO_PUBLISH_FAILED line or for none, and compares info.json
 * afterwards. A second test has another process hold a read lease on the lock file. It checks that
 * the publication gives up with a line and leaves info.json unchanged.
 */
#include "daemon/info_publisher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testing/lease_holder.h"
#include "proto/testing/env.h"
#include "proto/testing/scratch.h"
#include "store/testing/scratch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// A complete record; a successful set_driven_by appends its field after the existing keys.
const std::string kRecord =
    R"({"id":"o1","started":"2026-01-01T00:00:00Z","pid":1,"session_id":"s","state":"running"})";

// A publication that fails writes one line naming the endpoint, the field and
// why, so that a lost update is seen; what publishes nothing by design (no
// owl folder, no info.json, a link on the way) stays silent.
TEST(OwlFilesPublisher, AFailedPublicationSaysSoInOneLine) {
  testing::ScratchDir root;
  testing::EnvGuard env("QEL_HOME", root.path().string());
  const fs::path owlery = root.path() / "owlery";
  const fs::path owl = owlery / "owl";
  struct Case {
    const char* name;
    std::function<void()> setup;
    // line is a format string whose {path} placeholder stands for the owl folder.
    std::string line;  // "{path}": the owl folder; empty: no line
    std::optional<std::string> info_after = std::nullopt;
  };
  // ASSERT is allowed here because the lambda returns void.
  const auto fifo = [&](const char* name) { ASSERT_EQ(::mkfifo((owl / name).c_str(), 0600), 0); };
  // A missing folder, a missing info.json and links are silent. A record that does not parse, and
  // a FIFO as info.json, lock file or temporary, each give one line. Where info_after is given, a
  // failure leaves info.json byte for byte as it was.
  const Case cases[] = {
      {"published", [&] { testing::write_all(owl / "info.json", kRecord); }, "",
       R"({"id":"o1","started":"2026-01-01T00:00:00Z","pid":1,"session_id":"s","state":"running","driven_by":"cee"})"},
      {"no owl folder", [&] { fs::remove_all(owl); }, ""},
      {"no info.json", [] {}, ""},
      {"the owl folder a link", [&] {
         fs::remove_all(owl);
         fs::create_directories(root.path() / "elsewhere");
         fs::create_symlink(root.path() / "elsewhere", owl);
       }, ""},
      {"info.json a link", [&] { fs::create_symlink(root.path() / "elsewhere.json", owl / "info.json"); }, ""},
      {"info.json no record", [&] { testing::write_all(owl / "info.json", "{}"); },
       "info.json absent or unreadable", "{}"},
      {"info.json a FIFO", [&] { fifo("info.json"); }, "info.json absent or unreadable"},
      {"the lock file a FIFO", [&] {
         testing::write_all(owl / "info.json", kRecord);
         fifo(".info.lock");
       }, "lock {path}/.info.lock: not a regular file", kRecord},
      {"the temporary a FIFO", [&] {
         testing::write_all(owl / "info.json", kRecord);
         fifo("info.json.tmp");
       }, "write {path}/info.json.tmp: not a regular file", kRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty owl folder, so earlier cases' files and FIFOs do not carry
    // over.
    fs::remove_all(owlery);
    fs::create_directories(owl);
    c.setup();
    ::testing::internal::CaptureStderr();
    InfoPublisher::owl_files().set_driven_by("owl", "cee");
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ(err.find("INFO_PUBLISH_FAILED"), std::string::npos) << err;
    } else {
      // fmt::runtime is needed because the format string is not a compile-time constant.
      const std::string why = fmt::format(fmt::runtime(c.line), fmt::arg("path", owl.string()));
      EXPECT_EQ(err, "INFO_PUBLISH_FAILED: endpoint \"owl\": driven_by not published: " + why + "\n");
    }
    if (c.info_after) {
      EXPECT_EQ(testing::read_all(owl / "info.json"), *c.info_after);
    }
  }
  // The link targets stay untouched, showing the publisher never wrote through either link.
  EXPECT_FALSE(fs::exists(root.path() / "elsewhere.json"));
  EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));
}

// A lease on the lock file that another process keeps past the publication's
// wait loses that publication, and says so: the session is not held longer.
TEST(OwlFilesPublisher, ALeaseKeptPastTheWaitIsALine) {
  testing::ScratchDir root;
  testing::EnvGuard env("QEL_HOME", root.path().string());
  const fs::path owl = root.path() / "owlery" / "owl";
  fs::create_directories(owl);
  testing::write_all(owl / "info.json", kRecord);
  testing::write_all(owl / ".info.lock", "");
  // Another process takes a read lease on the lock file, which the publication must then wait on.
  testing::LeaseHolder holder(owl / ".info.lock", F_RDLCK, std::nullopt);
  // Some file systems reject leases with EINVAL, and the test cannot run there.
  if (holder.refused() == EINVAL) GTEST_SKIP() << "the temporary folder's file system takes no leases";
  ASSERT_EQ(holder.refused(), 0);
  ::testing::internal::CaptureStderr();
  InfoPublisher::owl_files().set_viewer_count("owl", 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(holder.finish(), testing::LeaseHolder::kGaveUpAfterBreak);
  EXPECT_EQ(err, "INFO_PUBLISH_FAILED: endpoint \"owl\": viewer_count not published: lock " +
                     (owl / ".info.lock").string() + ": held by another\n");
  // Losing the publication leaves the record unchanged.
  EXPECT_EQ(testing::read_all(owl / "info.json"), kRecord);
}

}  // namespace
}  // namespace qel
