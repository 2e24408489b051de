#include "store/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "store/peeraddrs.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "store/testing/scratch.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Runs `body`; should it still be blocked on `fifo` after a long bound, the
// FIFO is opened for writing once so that the reader sees its end, and the
// hang is reported.
void without_hang(const fs::path& fifo, const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done.load()) return;
    ADD_FAILURE() << "blocked on " << fifo;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  body();
  done = true;
  watchdog.join();
}

TEST(FsUtil, ReadFileRefusesWhatIsNotARegularFile) {
  testing::ScratchDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    const char* name;
    fs::path path;
  };
  const Row rows[] = {{"fifo without a writer", fifo}, {"folder", dir.path()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    without_hang(fifo, [&] {
      auto text = platform::fs::read_regular_file(r.path);
      ASSERT_FALSE(text.has_value());
      EXPECT_NE(text.error().os_code, ENOENT);
    });
  }
}

// A FIFO where a store's file belongs loads as the empty store without
// hanging, and the next save keeps it aside like any unreadable file.
TEST(FsUtil, FifoAtAStorePathIsUnreadableAndSetAside) {
  struct Row {
    const char* file;
    std::function<bool(const fs::path&)> load_is_empty;
    std::function<bool(const fs::path&)> save;
  };
  const Row rows[] = {
      {"roster.json", [](const fs::path& p) { return RosterStore::load_from(p) == RosterStore{}; },
       [](const fs::path& p) { return RosterStore{}.save_to(p).has_value(); }},
      {"subnet.json", [](const fs::path& p) { return SubnetStore::load_from(p) == SubnetStore{}; },
       [](const fs::path& p) { return SubnetStore{}.save_to(p).has_value(); }},
      {"peer-addrs.json", [](const fs::path& p) { return PeerAddrStore::load_from(p) == PeerAddrStore{}; },
       [](const fs::path& p) { return PeerAddrStore{}.save_to(p).has_value(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    testing::ScratchDir dir;
    const fs::path path = dir.path() / r.file;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    without_hang(path, [&] { EXPECT_TRUE(r.load_is_empty(path)); });
    ::testing::internal::CaptureStderr();
    without_hang(path, [&] { EXPECT_TRUE(r.save(path)); });
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_regular_file(path));
    int fifos_aside = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with(std::string(r.file) + ".unreadable-") && e.is_fifo()) {
        ++fifos_aside;
      }
    }
    EXPECT_EQ(fifos_aside, 1);
  }
}

}  // namespace
}  // namespace qel
