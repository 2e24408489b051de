// The broker against faulty and hostile clients and a short-handed process:
// descriptor exhaustion, clients that never finish their hello, floods of
// subscriptions, locked status files and texts that are not UTF-8.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/broker.h"
#include "daemon/testing/broker_harness.h"
#include "daemon/testing/fake_threads.h"
#include "daemon/testing/process_util.h"
#include "platform/file_lock.h"
#include "platform/local_socket.h"
#include "platform/stream.h"
#include "store/info.h"
#include "store/perch.h"

namespace qel {
namespace {

using testing::BrokerTest;
using testing::RawClient;

// Runs `body` in a fresh copy of the test binary (so no other test's threads
// come along) and expects it to exit with 0; `body` returns that code. The
// copy has a test root of its own and ends without static destructors, so
// it removes that folder itself.
#define EXPECT_IN_CHILD(body)                                                 \
  do {                                                                        \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                           \
    EXPECT_EXIT(                                                              \
        {                                                                     \
          const int code = (body)();                                          \
          std::error_code ec;                                                 \
          std::filesystem::remove_all(testing::test_root(), ec);              \
          ::_exit(code);                                                      \
        },                                                                    \
        ::testing::ExitedWithCode(0), "");                                    \
  } while (0)

int fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 1;
}

// A socket made now and connected later: connecting takes no descriptor.
IoResult<platform::Fd> unconnected_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "socket"));
  return platform::Fd(fd);
}

IoResult<void> connect_to(const platform::Fd& fd, const std::string& name) {
  auto path = platform::local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path->size() >= sizeof(addr.sun_path)) return io_error(ErrorKind::InvalidData, "socket path too long");
  std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(IoError::from_errno(errno, "connect"));
  }
  return {};
}

TEST_F(BrokerTest, AcceptRecoversOnceDescriptorsAreFreed) {
  EXPECT_IN_CHILD([&]() -> int {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail("getrlimit");
    lim.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail("setrlimit");
    auto broker = start();
    if (!broker) return fail("start");
    // The clients' sockets come first and every descriptor left is taken,
    // so no spare is left to race for: a blocked accept reserves its
    // descriptor before any connection arrives, and whether the broker's
    // accept got one before the filling or not, at most one client is
    // accepted and the next accept fails.
    std::vector<platform::Fd> socks;
    for (int i = 0; i < 2; ++i) {
      auto s = unconnected_socket();
      if (!s) return fail(s.error().text.c_str());
      socks.push_back(std::move(*s));
    }
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    std::vector<RawClient> clients;
    for (auto& s : socks) {
      if (auto c = connect_to(s, name_); !c) return fail(c.error().text.c_str());
      clients.emplace_back(platform::Stream(std::move(s)));
    }
    for (auto& c : clients) {
      c.send("hello", Json{{"protocol_version", 1}, {"role", "brain"}});
      c.send("sessions");
    }
    // The broker's accept has failed for want of a descriptor at least once.
    if (!testing::eventually([&] { return broker->accept_backoffs() > 0; })) return fail("accept never failed");
    for (int fd : fillers) ::close(fd);
    for (auto& c : clients) {
      auto reply = c.recv();
      if (!reply) return fail(reply.error().text.c_str());
      if (reply->kind != "sessions-reply") return fail("wrong reply");
    }
    return 0;
  });
}

TEST_F(BrokerTest, HelloNotFinishedByTheDeadlineIsClosedSilently) {
  ASSERT_TRUE(start());
  auto silent = client(/*hello=*/false);
  // A valid hello, one byte at a time, each just before a per-read limit
  // would fire: only a deadline on the whole frame ends it.
  auto trickle = client(/*hello=*/false);
  auto hello = codec::encode_frame(
      Envelope::make("hello", Json{{"protocol_version", 1}, {"role", "brain"}}));
  ASSERT_TRUE(hello);
  std::atomic<bool> stop{false};
  std::thread feeder([&, s = trickle.stream(), bytes = *hello] {
    for (char b : bytes) {
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (stop || !s.write_all(std::as_bytes(std::span(&b, 1)))) return;
    }
  });
  EXPECT_TRUE(silent.closed_silently());
  EXPECT_TRUE(trickle.closed_silently());
  stop = true;
  feeder.join();
  // A hello in time is served as before.
  auto on_time = client();
  on_time.send("sessions");
  EXPECT_EQ(on_time.next_other().kind, "sessions-reply");
}

TEST_F(BrokerTest, SubscribeAfterTheExitIsRefusedOrSeesTheExit) {
  auto broker = start();
  ASSERT_TRUE(broker);
  // The spawner stops reading while its output is queued: the exit watcher
  // then waits for its turn on that connection, the session still listed.
  auto a = client();
  a.send("spawn", Json{{"program", "/bin/sh"},
                       {"args", {"-c", "sleep 0.3; head -c 3000000 /dev/zero | tr '\\0' x"}},
                       {"rows", 24},
                       {"cols", 80},
                       {"endpoint", ""}});
  const auto id = a.expect("spawned").payload["session_id"].get<std::uint64_t>();
  const auto pid = broker->session_pid(id);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(testing::eventually([&] { return testing::reaped(static_cast<pid_t>(*pid)); }));
  ASSERT_EQ(broker->session_count(), 1u);

  auto b = client();
  b.send("subscribe", Json{{"session_id", id}, {"from_seq", 1u << 30}, {"intent", "viewer"}});
  auto first = b.next_other();
  if (first.kind == "error") {
    EXPECT_EQ(first.payload["message"], fmt::format("no such session {}", id));
  } else {
    EXPECT_EQ(first.kind, "subscribed");
    EXPECT_EQ(b.expect("exit").kind, "exit");
  }
}

// An owl folder for `endpoint` holding an info.json record, as a running
// owl leaves it; the record, to compare with what is there later.
info::InfoJson published_owl(const std::string& endpoint) {
  const auto owl = perch::owl_dir(endpoint);
  std::filesystem::create_directories(owl);
  info::InfoJson record;
  record.id = endpoint;
  record.started = "0";
  record.pid = {std::uint32_t{1}};
  record.session_id = "s";
  record.state = "up";
  EXPECT_TRUE(info::write(owl, record));
  return record;
}

// Spawns `cat` in a session tied to `endpoint`; its id.
template <class Client>
std::uint64_t spawn_cat(Client& c, const std::string& endpoint) {
  c.send("spawn", Json{{"program", "/bin/cat"}, {"args", Json::array()}, {"rows", 24}, {"cols", 80},
                       {"endpoint", endpoint}});
  return c.expect("spawned").payload["session_id"].template get<std::uint64_t>();
}

TEST_F(BrokerTest, HeldInfoLockDelaysPublicationsButFreezesNothing) {
  ASSERT_TRUE(start());
  const std::string endpoint = fmt::format("owl-locked-{}", ::getpid());
  const auto owl = perch::owl_dir(endpoint);
  const info::InfoJson record = published_owl(endpoint);
  // Another process's hold, as far as the broker can tell.
  auto held = platform::FileLock::exclusive(owl / info::LOCK_FILE);
  ASSERT_TRUE(held);

  auto a = client();
  const auto id = spawn_cat(a, endpoint);
  auto b = client();
  b.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  EXPECT_EQ(b.expect("subscribed").kind, "subscribed");
  b.close();  // its clean-up publishes too, while others are served
  auto c = client();
  c.send("sessions");
  EXPECT_EQ(c.expect("sessions-reply").kind, "sessions-reply");
  c.send("kill", Json{{"session_id", id}});
  EXPECT_EQ(a.expect("exit").kind, "exit");
  // Nothing was written behind the lock's back.
  EXPECT_EQ(info::read(owl), record);
}

// A FIFO where an owl's lock file or its info.json temporary belongs fails
// each publication at once: the open does not wait for the FIFO's other end
// (which would freeze the session, its publications run under its lock),
// and the session is served as ever with its info.json unchanged. Each lost
// publication says so in a line.
TEST_F(BrokerTest, FifoInAnOwlFolderFailsPublicationsButFreezesNothing) {
  ASSERT_TRUE(start());
  struct Case {
    const char* file;  // made a FIFO
    const char* owl;
    const char* why;  // the update's error, "{path}" the FIFO's
  };
  for (const Case& tc : {Case{info::LOCK_FILE, "lock", "lock {path}: not a regular file"},
                         Case{"info.json.tmp", "tmp", "write {path}: not a regular file"}}) {
    SCOPED_TRACE(tc.file);
    const std::string endpoint = fmt::format("owl-fifo-{}-{}", tc.owl, ::getpid());
    const auto owl = perch::owl_dir(endpoint);
    const info::InfoJson record = published_owl(endpoint);
    ASSERT_EQ(::mkfifo((owl / tc.file).c_str(), 0600), 0);

    ::testing::internal::CaptureStderr();
    auto a = client();
    const auto id = spawn_cat(a, endpoint);
    // Each published (or not) before its reply.
    auto b = client();
    b.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
    EXPECT_EQ(b.expect("subscribed").payload["role"], "viewer");
    auto c = client();
    c.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"by", "cee"}});
    EXPECT_EQ(c.expect("subscribed").payload["role"], "controller");
    c.send("kill", Json{{"session_id", id}});
    EXPECT_EQ(c.expect("exit").kind, "exit");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(info::read(owl), record);
    EXPECT_TRUE(std::filesystem::is_fifo(owl / tc.file));
    const std::string why = fmt::format(fmt::runtime(tc.why), fmt::arg("path", (owl / tc.file).string()));
    for (const char* field : {"viewer_count", "driven_by"}) {
      const std::string line =
          fmt::format("INFO_PUBLISH_FAILED: endpoint \"{}\": {} not published: {}\n", endpoint, field, why);
      EXPECT_NE(err.find(line), std::string::npos) << line << err;
    }
  }
}

Json spawn_cat() {
  return Json{{"program", "/bin/cat"}, {"args", Json::array()}, {"rows", 24}, {"cols", 80}, {"endpoint", ""}};
}

// "control" without a by beside a labelled holder attaches uncapped viewers,
// each with a thread: one connection may hold only so many, the rest are
// refused, and the broker serves on.
TEST_F(BrokerTest, OneConnectionCannotHoldWritersWithoutBound) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto a = client();
  a.send("spawn", spawn_cat());
  const auto id = a.expect("spawned").payload["session_id"].get<std::uint64_t>();
  a.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "control"}, {"by", "a"}});
  ASSERT_EQ(a.expect("subscribed").payload["role"], "controller");

  auto b = client();
  for (std::size_t i = 0; i < kMaxWritersPerConnection; ++i) {
    b.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "control"}});
    auto reply = b.next_other();
    while (reply.kind == "size") reply = b.next_other();
    ASSERT_EQ(reply.kind, "subscribed") << i << ": " << reply.payload.dump();
    ASSERT_EQ(reply.payload["role"], "viewer");
  }
  b.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "control"}});
  auto refused = b.expect("error");
  EXPECT_EQ(refused.payload["message"], too_many_writers_text());
  // A spawn would add a controller on the same connection.
  b.send("spawn", spawn_cat());
  EXPECT_EQ(b.expect("error").payload["message"], too_many_writers_text());
  EXPECT_EQ(broker->session_count(), 1u);

  // Others are served, and the full connection still is, up to its bound.
  auto c = client();
  c.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "control"}});
  EXPECT_EQ(c.expect("subscribed").payload["role"], "viewer");
  b.send("sessions");
  EXPECT_EQ(b.expect("sessions-reply").payload["sessions"].size(), 1u);
  a.send("kill", Json{{"session_id", id}});
  EXPECT_EQ(a.expect("exit").kind, "exit");
}

// A subscriber or spawner whose writer thread cannot be started is refused
// with an error; the process and every session carry on.
TEST_F(BrokerTest, WriterThreadThatCannotStartIsRefusedNotFatal) {
  testing::SwitchableThreads threads;
  auto broker = start({}, threads);
  ASSERT_TRUE(broker);
  auto a = client();
  a.send("spawn", spawn_cat());
  const auto id = a.expect("spawned").payload["session_id"].get<std::uint64_t>();
  auto b = client();
  b.send("sessions");  // served, so its thread runs before threads run out
  ASSERT_EQ(b.expect("sessions-reply").kind, "sessions-reply");

  threads.failing = true;
  const std::string refused = std::string("cannot start a writer thread: ") + testing::kNoThreadText;
  for (const char* intent : {"viewer", "control"}) {
    SCOPED_TRACE(intent);
    b.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", intent}});
    EXPECT_EQ(b.expect("error").payload["message"], refused);
  }
  // Each thread a spawn starts, in order: the input writer, the controller's
  // writer, the exit watcher.
  const std::string no_thread = testing::kNoThreadText;
  const std::string spawn_texts[] = {"cannot start the input writer thread: " + no_thread, refused,
                                     "cannot start the exit watcher thread: " + no_thread};
  for (int allowed = 0; allowed < 3; ++allowed) {
    SCOPED_TRACE(allowed);
    threads.failing = allowed == 0;
    if (allowed > 0) threads.fail_after(allowed);
    b.send("spawn", spawn_cat());
    EXPECT_EQ(b.expect("error").payload["message"], spawn_texts[allowed]);
  }
  EXPECT_EQ(broker->session_count(), 1u);
  EXPECT_TRUE(threads.failing);

  // The spawner still controls its session and gets its output.
  a.send("input", Json{{"session_id", id}, {"data_b64", testing::b64("still here\n")}});
  EXPECT_TRUE(a.wait_output("still here"));
  threads.failing = false;
  b.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  EXPECT_EQ(b.expect("subscribed").payload["role"], "viewer");
  a.send("kill", Json{{"session_id", id}});
  EXPECT_EQ(a.expect("exit").kind, "exit");
}

// A spawn's error names the program found through PATH; a folder whose name
// is not UTF-8 must still give the client its answer, the bad byte replaced.
TEST_F(BrokerTest, SpawnErrorNamingANonUtf8PathFolderIsAnswered) {
  const auto folder = root_ / "bin-\xff";
  std::filesystem::create_directories(folder);
  // Found by name, then refused by exec: not executable.
  { std::ofstream(folder / "qel-not-runnable") << "#!/bin/sh\n"; }
  EXPECT_IN_CHILD([&]() -> int {
    // The environment changes only here, in a process of its own, before
    // any broker thread runs.
    ::setenv("PATH", folder.c_str(), 1);
    if (!start()) return fail("start");
    auto c = client();
    c.send("spawn", Json{{"program", "qel-not-runnable"}, {"args", Json::array()}, {"rows", 24},
                         {"cols", 80}, {"endpoint", ""}});
    auto reply = c.recv();  // the frame is parsed as JSON, so its text is UTF-8
    if (!reply) return fail(reply.error().text.c_str());
    if (reply->kind != "error") return fail(reply->kind.c_str());
    const auto message = reply->payload.value("message", std::string());
    const std::string shown = (root_ / "bin-\xEF\xBF\xBD" / "qel-not-runnable").string();
    if (!message.starts_with("spawn failed: ") || message.find(shown) == std::string::npos) {
      return fail(message.c_str());
    }
    return 0;
  });
}

// Error texts carry paths and OS messages, which need not be UTF-8; such a
// text must still reach the client, its bad bytes replaced.
TEST(BrokerErrorReply, TextWithInvalidBytesStillReachesTheClient) {
  auto pair = platform::stream_pair();
  ASSERT_TRUE(pair);
  ConnWriter w(pair->first);
  broker::send_error(w, "spawn failed: /tmp/\xff/cat: No such file or directory");
  pair->first.shutdown_write();
  std::string got;
  std::byte buf[4096];
  for (;;) {
    auto n = pair->second.read_some(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_NE(got.find("spawn failed: /tmp/\xEF\xBF\xBD/cat"), std::string::npos) << got;
  EXPECT_EQ(got.find('\xff'), std::string::npos);
}

}  // namespace
}  // namespace qel
