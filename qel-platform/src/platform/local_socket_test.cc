/*
 * Tests the local-socket layer, each test against its own scratch runtime folder. They cover a
 * full exchange including close-on-exec and the peer uid; refusal of a second bind while a
 * listener lives, and removal of the file when it is dropped; replacement of a stale socket file
 * but not of a plain file; refusal of unsafe folders and bad names; dropping a foreign peer
 * through the peer_uid option; and the /tmp fallback.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "proto/testing/scratch.h"
#include "proto/testing/bytes.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

using qel::testing::bytes;

// On a failed read it returns "<error>", so an equality check fails with readable output instead
// of comparing zero bytes.
std::string read_n(const Stream& s, std::size_t n) {
  std::string out(n, '\0');
  auto r = s.read_exact(std::as_writable_bytes(std::span(out)));
  return r ? out : std::string("<error>");
}

// Every test runs against its own runtime folder, so no socket of another
// test or of a real broker is ever touched.
class LocalSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records whether the variable was set at all, so TearDown can tell an unset variable from an
    // empty one and restore the right state.
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_old_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (had_old_) ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::string dir() const { return runtime_ + "/qel-core"; }

  // scratch_ is declared before runtime_, so it is constructed first and runtime_ can read its
  // path.
  testing::ScratchDir scratch_{"qel-lsock"};
  const std::string runtime_ = scratch_.path().string();
  std::string old_;
  bool had_old_ = false;
};

TEST_F(LocalSocket, BindConnectAcceptExchange) {
  auto listener = LocalListener::bind("broker-a.sock");
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_EQ(listener->path(), dir() + "/broker-a.sock");
  struct stat st;
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto client = local_connect("broker-a.sock");
  ASSERT_TRUE(client) << client.error().text;
  auto server = listener->accept();
  ASSERT_TRUE(server) << server.error().text;
  ASSERT_TRUE(client->write_all(bytes("ping")));
  EXPECT_EQ(read_n(*server, 4), "ping");
  ASSERT_TRUE(server->write_all(bytes("pong")));
  EXPECT_EQ(read_n(*client, 4), "pong");

  // The client end comes from new_socket and the server end from accept4, so this checks both
  // creation paths.
  for (int fd : {client->fd(), server->fd()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  auto uid = peer_uid(server->fd());
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ::geteuid());
}

TEST_F(LocalSocket, LiveListenerRefusesSecondBindAndUnlinksOnDrop) {
  {
    auto first = LocalListener::bind("live.sock");
    ASSERT_TRUE(first);
    // The file exists, so bind gets EADDRINUSE. The probe connects to `first`, which gives
    // AlreadyExists without touching the file.
    auto second = LocalListener::bind("live.sock");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::AlreadyExists);
    EXPECT_NE(second.error().text.find("in use by a live listener"), std::string::npos);
    // The failed bind left the live listener's file alone.
    EXPECT_TRUE(local_connect("live.sock"));
  }
  // When `first` left scope its destructor found the same device and inode and removed the file,
  // so the next connect gets NotFound.
  EXPECT_FALSE(fs::exists(dir() + "/live.sock"));
  auto gone = local_connect("live.sock");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

TEST_F(LocalSocket, StaleSocketFileIsReplaced) {
  ASSERT_TRUE(ensure_private_dir(dir()));
  const std::string path = dir() + "/stale.sock";
  {
    // A listener that died without cleaning up: the file stays, nobody listens.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path));
  // The stale file refuses the connection, which is not a NotFound.
  EXPECT_FALSE(local_connect("stale.sock"));
  // bind finds a socket file that the probe cannot reach, removes it and binds again.
  auto listener = LocalListener::bind("stale.sock");
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_TRUE(local_connect("stale.sock"));
}

TEST_F(LocalSocket, NonSocketFileIsNotReplaced) {
  ASSERT_TRUE(ensure_private_dir(dir()));
  // A regular file fails the S_ISSOCK check, so bind refuses it before probing and leaves the file
  // untouched.
  std::ofstream(dir() + "/plain.sock") << "keep me";
  auto listener = LocalListener::bind("plain.sock");
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().kind, ErrorKind::AlreadyExists);
  EXPECT_TRUE(fs::is_regular_file(dir() + "/plain.sock"));
}

TEST_F(LocalSocket, UnsafeFolderIsRefused) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& dir);
    const char* text;
  };
  const Case cases[] = {
      {"group writable", [](const std::string& d) { ::mkdir(d.c_str(), 0770); ::chmod(d.c_str(), 0770); },
       "writable by group or others"},
      {"world writable", [](const std::string& d) { ::mkdir(d.c_str(), 0707); ::chmod(d.c_str(), 0707); },
       "writable by group or others"},
      {"owned by another user",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         if (::chown(d.c_str(), ::geteuid() + 4242, ::getegid()) != 0) GTEST_SKIP();
       },
       "is owned by uid"},
      {"a symbolic link",
       [](const std::string& d) {
         std::string target = d + "-real";
         ::mkdir(target.c_str(), 0700);
         // The link points to a real private folder, so only the lstat check can catch it.
         ASSERT_EQ(::symlink(target.c_str(), d.c_str()), 0);
       },
       "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all on the link removes just the link, so the target folder is cleared separately
    // before each case.
    fs::remove_all(dir(), ec);
    fs::remove_all(dir() + "-real", ec);
    c.prepare(dir());
    if (::geteuid() != 0 && std::string(c.name) == "owned by another user") continue;
    auto listener = LocalListener::bind("x.sock");
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().kind, ErrorKind::PermissionDenied);
    EXPECT_NE(listener.error().text.find(c.text), std::string::npos) << listener.error().text;
    // local_connect runs the same folder checks without creating anything, and is refused with the
    // same kind.
    auto client = local_connect("x.sock");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::PermissionDenied);
  }
}

TEST_F(LocalSocket, InvalidNamesAreRefused) {
  // The first four names fail the name check. The 200-byte name passes it but does not fit
  // sun_path, and both failures give InvalidData.
  for (std::string name : {std::string(), std::string("."), std::string(".."),
                           std::string("a/b"), std::string(200, 'n')}) {
    SCOPED_TRACE(name);
    auto listener = LocalListener::bind(name);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().kind, ErrorKind::InvalidData);
  }
}

TEST_F(LocalSocket, PeerOfAnotherUserIsClosedWithoutAWord) {
  // The seam plays a second user for the first connection only.
  std::atomic<int> seen{0};
  ListenerOptions options;
  // Only the first uid read is reported as the real uid + 1, so the first peer looks like another
  // user.
  options.peer_uid = [&](int fd) -> IoResult<uid_t> {
    auto real = peer_uid(fd);
    if (!real) return real;
    return seen.fetch_add(1) == 0 ? *real + 1 : *real;
  };
  auto listener = LocalListener::bind("guarded.sock", std::move(options));
  ASSERT_TRUE(listener);

  // Both clients connect before accept runs. Their connections wait in the backlog in order, so
  // accept first reads the stranger, drops it, and returns the friendly one; seen == 2 confirms
  // this.
  auto stranger = local_connect("guarded.sock");
  ASSERT_TRUE(stranger);
  auto friendly = local_connect("guarded.sock");
  ASSERT_TRUE(friendly);
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(seen.load(), 2);

  // The stranger reads end of stream and nothing else.
  std::byte b[1];
  // A read of zero bytes is end of stream: the listener closed the stranger's connection without
  // sending anything.
  auto r = stranger->read_some(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  // The accepted stream is the friendly one.
  ASSERT_TRUE(friendly->write_all(bytes("me")));
  EXPECT_EQ(read_n(*accepted, 2), "me");
}

TEST_F(LocalSocket, FallsBackToTmpFolderPerUid) {
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(local_socket_dir_path(), "/tmp/qel-core-" + std::to_string(::geteuid()));
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  EXPECT_EQ(local_socket_dir_path(), "/tmp/qel-core-" + std::to_string(::geteuid()));
}

}  // namespace
}  // namespace qel::platform
