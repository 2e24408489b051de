// A private broker for tests: its own socket folder and data folder under a
// temporary directory, served on a detached thread, and a raw protocol
// client that speaks frames directly.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "daemon/broker.h"
#include "daemon/codec.h"
#include "daemon/transport.h"
#include "proto/testing/eventually.h"
#include "proto/testing/scratch.h"

namespace qel::testing {

// Test-side base64 through libsodium, independent of the broker's codec.
inline std::string b64(std::string_view in) {
  std::string out(sodium_base64_ENCODED_LEN(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()),
                    in.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

inline std::string unb64(std::string_view in) {
  std::string out(in.size() / 4 * 3, '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(),
                        in.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not base64: " << in;
    return {};
  }
  out.resize(n);
  return out;
}

inline constexpr auto kClientReadTimeout = std::chrono::seconds(20);

// A raw client: hello, requests as JSON, frames back. Reads time out so a
// broken broker fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(platform::Stream s) : stream_(std::move(s)) {
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kClientReadTimeout).count();
    ::setsockopt(stream_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  static RawClient connect(const std::string& name, bool hello = true) {
    auto s = transport::connect(name);
    if (!s) ADD_FAILURE() << "connect: " << s.error().text;
    RawClient c(s ? std::move(*s) : platform::Stream());
    if (hello) c.send("hello", Json{{"protocol_version", 1}, {"role", "brain"}});
    return c;
  }

  void send(const std::string& kind, Json payload = nullptr) {
    auto r = codec::write_frame(stream_, Envelope::make(kind, std::move(payload)));
    if (!r) ADD_FAILURE() << "send " << kind << ": " << r.error().text;
  }
  // For a peer that may already have closed: a failed write is no failure.
  void send_if_open(const std::string& kind, Json payload = nullptr) {
    (void)codec::write_frame(stream_, Envelope::make(kind, std::move(payload)));
  }
  void send_raw(std::string_view body) {
    std::string frame(codec::kLengthBytes, '\0');
    codec::put_length(frame.data(), static_cast<std::uint32_t>(body.size()));
    frame += body;
    (void)stream_.write_all(std::as_bytes(std::span(frame)));
  }

  IoResult<Envelope> recv() { return codec::read_frame(stream_); }

  // Reads frames until `done` holds; "output" frames go to `outputs`, the
  // rest to `others`. False when the connection failed first.
  bool pump_until(const std::function<bool()>& done) {
    while (!done()) {
      auto env = recv();
      if (!env) {
        ADD_FAILURE() << "recv: " << env.error().text;
        return false;
      }
      if (env->kind == "output") {
        text_ += unb64(env->payload["data_b64"].get<std::string>());
        outputs.push_back(std::move(*env));
      } else {
        others.push_back(std::move(*env));
      }
    }
    return true;
  }

  // The first not-yet-taken non-output frame of `kind`, reading as needed.
  Envelope expect(const std::string& kind) {
    auto find = [&] {
      for (auto it = others.begin(); it != others.end(); ++it)
        if (it->kind == kind) return it;
      return others.end();
    };
    if (!pump_until([&] { return find() != others.end(); })) return Envelope::make("<closed>");
    auto it = find();
    Envelope env = std::move(*it);
    others.erase(it);
    return env;
  }

  // The next non-output frame, whatever its kind.
  Envelope next_other() {
    if (!pump_until([&] { return !others.empty(); })) return Envelope::make("<closed>");
    Envelope env = std::move(others.front());
    others.erase(others.begin());
    return env;
  }

  // Every output received so far, decoded once as it arrived.
  const std::string& output_text() const { return text_; }

  // Looks only at what is new since the last look, so that a long stream
  // costs the reader no more than its length.
  bool wait_output(std::string_view needle) {
    std::size_t from = 0;
    return pump_until([&] {
      if (text_.find(needle, from) != std::string::npos) return true;
      from = text_.size() >= needle.size() ? text_.size() - needle.size() + 1 : 0;
      return false;
    });
  }

  // True when the broker closed the connection without sending anything
  // (a reset counts: the broker closed with our request unread).
  bool closed_silently() {
    std::byte b[1];
    auto r = stream_.read_some(b);
    return r ? *r == 0 : r.error().kind == ErrorKind::BrokenPipe;
  }

  // Reads until the broker ends the connection; false on a read time-out.
  bool wait_closed() {
    std::byte b[4096];
    for (;;) {
      auto r = stream_.read_some(b);
      if (!r) return r.error().kind != ErrorKind::TimedOut;
      if (*r == 0) return true;
    }
  }

  const platform::Stream& stream() const { return stream_; }
  void close() { stream_ = platform::Stream(); }

  std::vector<Envelope> outputs;
  std::vector<Envelope> others;

 private:
  platform::Stream stream_;
  std::string text_;  // the decoded data of `outputs`, in order
};

// One private runtime folder (sockets) and data folder per test process,
// set before any broker thread runs (the environment is not changed while
// threads may read it); every test gets its own socket name and journal.
// The folder goes with the process: the static's destructor removes it.
inline const std::filesystem::path& test_root() {
  static const testing::ScratchDir root = [] {
    testing::ScratchDir dir("qel-broker-test");
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "run");
    ::setenv("QEL_HOME", (dir.path() / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    return dir;
  }();
  return root.path();
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const int n = counter++;
    name_ = fmt::format("qel-test-{}-{}.sock", ::getpid(), n);
    root_ = test_root() / fmt::format("t{}", n);
    std::filesystem::create_directories(root_ / "home");
  }

  BrokerPtr start(platform::ListenerOptions options = {}, ThreadStarter& threads = ThreadStarter::system()) {
    auto listener = transport::bind(name_, std::move(options));
    if (!listener) {
      ADD_FAILURE() << listener.error().text;
      return nullptr;
    }
    auto broker = Broker::from_listener(std::move(*listener), root_ / "home" / "daemon-effects.log",
                                        nullptr, Broker::kDefaultRingCap, threads);
    if (!broker) {
      ADD_FAILURE() << broker.error().text;
      return nullptr;
    }
    std::thread([b = *broker] { (void)Broker::serve(b); }).detach();
    return *broker;
  }

  RawClient client(bool hello = true) { return RawClient::connect(name_, hello); }

  std::filesystem::path root_;
  std::string name_;
};

}  // namespace qel::testing
