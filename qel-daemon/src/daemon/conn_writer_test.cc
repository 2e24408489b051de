#include "daemon/conn_writer.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

using namespace std::chrono_literals;

std::string read_all(const platform::Stream& s) {
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = s.read_some(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(ConnWriter, RefusedCheckWritesNothing) {
  auto pair = platform::stream_pair();
  ASSERT_TRUE(pair);
  ConnWriter w(pair->first);
  auto skipped = w.write_encoded_if("AAAA", [] { return false; });
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  ASSERT_TRUE(w.write_encoded("BB"));
  pair->first.shutdown_write();
  EXPECT_EQ(read_all(pair->second), "BB");
}

// A batch longer than one gathered write goes out whole and in order.
TEST(ConnWriter, BatchWritesEveryFrameInOrder) {
  auto pair = platform::stream_pair();
  ASSERT_TRUE(pair);
  ConnWriter w(pair->first);
  std::vector<std::string> frames;
  for (int i = 0; i < 150; ++i) frames.push_back(std::string(1 + (i * 37) % 300, static_cast<char>('a' + i % 26)));
  std::vector<std::string_view> views(frames.begin(), frames.end());
  std::string want;
  for (const auto& f : frames) want += f;
  std::string got;
  std::thread reader([&] { got = read_all(pair->second); });
  ASSERT_TRUE(w.write_encoded_batch(views));
  ASSERT_TRUE(w.write_encoded_batch({}));
  ASSERT_TRUE(w.write_encoded("end"));
  pair->first.shutdown_write();
  reader.join();
  EXPECT_EQ(got, want + "end");
}

// A peer that stops reading must not hold a writer forever, and after the
// failed (possibly partial) frame nothing more may reach the stream.
TEST(ConnWriter, StuckPeerTimesOutAndTheConnectionIsShutDown) {
  auto pair = platform::stream_pair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->first.set_send_timeout(50ms));
  ConnWriter w(pair->first);
  const std::string big(1 << 20, 'x');
  IoResult<void> r;
  for (int i = 0; i < 64 && r; ++i) r = w.write_encoded(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);

  auto again = w.write_encoded("late");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::BrokenPipe);
  // The reader drains what was sent, then sees the end rather than blocking.
  const std::string got = read_all(pair->second);
  EXPECT_EQ(got.find("late"), std::string::npos);
}

}  // namespace
}  // namespace qel
