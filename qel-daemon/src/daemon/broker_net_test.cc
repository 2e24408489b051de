// The network requests on a broker bound without a network host: each is
// answered with its own text, and a malformed payload is reported as such
// before the missing host. A reply past the frame limit is answered with an
// error naming why.
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/broker.h"
#include "daemon/codec.h"
#include "daemon/conn_writer.h"
#include "daemon/frame.h"
#include "platform/stream.h"
#include "daemon/testing/broker_harness.h"

namespace qel {
namespace {

using testing::BrokerTest;

TEST_F(BrokerTest, NetStatusWithoutHostIsDisabled) {
  ASSERT_TRUE(start());
  auto c = client();
  c.send("net-status", Json{{"anything", 1}});  // payload ignored
  auto reply = c.next_other();
  EXPECT_EQ(reply.kind, "net-status-reply");
  EXPECT_EQ(reply.payload.dump(), R"({"enabled":false,"addr":null,"conn_count":0})");
}

TEST_F(BrokerTest, NetRequestsWithoutHostAnswerTheirTexts) {
  ASSERT_TRUE(start());
  const std::string long_text = "net disabled: this broker was bound without a network host";
  const std::string addr = R"({"id":")" + std::string(64, 'a') + R"(","addrs":[]})";
  struct Case {
    const char* name;
    const char* kind;
    Json payload;
    std::string want;
  };
  const Case cases[] = {
      // Readable payloads: the missing host speaks.
      {"dial", "net-dial", Json{{"addr", Json::parse(addr)}, {"op_id", 3}}, long_text},
      {"dial with a null addr", "net-dial", Json{{"addr", nullptr}}, long_text},
      {"dial loopback", "net-dial-loopback", Json::array({1}), long_text},
      {"pair-join", "pair-join", Json{{"subnet", "s"}, {"code", "c"}}, long_text},
      {"pair-join with an unreadable responder", "pair-join",
       Json{{"subnet", "s"}, {"code", "c"}, {"responder_addr", 5}}, long_text},
      {"stream open", "net-stream-open", Json{{"conn_id", 1}}, "net disabled"},
      {"stream send", "net-stream-send", Json{{"stream_id", 1}, {"data_b64", "aGk="}}, "net disabled"},
      {"streams", "net-streams", nullptr, "net disabled"},
      {"stream subscribe", "net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 0}}, "net disabled"},
      {"presence subscribe", "net-presence-subscribe", Json{{"from_seq", 0}}, "net disabled"},
      // Unreadable payloads: read before the host is looked for.
      {"dial without addr", "net-dial", Json::object(), "bad net-dial payload: missing field `addr`"},
      {"pair-join without code", "pair-join", Json{{"subnet", "s"}},
       "bad pair-join payload: missing field `code`"},
      {"stream open without conn", "net-stream-open", Json::object(),
       "bad net-stream-open payload: missing field `conn_id`"},
      {"stream send without data", "net-stream-send", Json{{"stream_id", 1}},
       "bad net-stream-send payload: missing field `data_b64`"},
      {"stream send with bad base64", "net-stream-send", Json{{"stream_id", 1}, {"data_b64", "aGk"}},
       "bad net-stream-send base64: Invalid padding"},
      {"stream subscribe without from_seq", "net-stream-subscribe", Json{{"stream_id", 1}},
       "bad net-stream-subscribe payload: missing field `from_seq`"},
      {"presence subscribe without from_seq", "net-presence-subscribe", Json::object(),
       "bad net-presence-subscribe payload: missing field `from_seq`"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.send(tc.kind, tc.payload);
    auto env = c.next_other();
    EXPECT_EQ(env.kind, "error");
    const Json want{{"message", tc.want}};
    EXPECT_EQ(env.payload.dump(), want.dump());
  }
  // The connection is still served.
  c.send("net-status");
  EXPECT_EQ(c.next_other().kind, "net-status-reply");
}

TEST_F(BrokerTest, NetSubscriptionsWithoutHostLeaveNothingToCleanUp) {
  auto broker = start();
  ASSERT_TRUE(broker);
  {
    auto c = client();
    c.send("net-stream-subscribe", Json{{"stream_id", 4}, {"from_seq", 0}});
    EXPECT_EQ(c.next_other().kind, "error");
  }  // the connection ends here; its clean-up must not need a host
  auto d = client();
  d.send("net-status");
  EXPECT_EQ(d.next_other().kind, "net-status-reply");
}

// A reply past the frame limit cannot be written; the client is told why
// instead of waiting for an answer that never comes.
TEST(BrokerSendFrame, AReplyPastTheFrameLimitIsAnsweredWithAnErrorNamingWhy) {
  auto pair = platform::stream_pair();
  ASSERT_TRUE(pair.has_value());
  ConnWriter writer(std::move(pair->first));
  struct Case {
    const char* name;
    std::size_t text_bytes;
    bool fits;
  };
  // What the envelope adds around the text.
  const std::size_t around = codec::encode_frame(Envelope::make("net-streams-reply", Json{{"t", ""}}))->size() - 4;
  const Case cases[] = {
      {"limit - 1", MAX_FRAME_LEN - around - 1, true},
      {"limit", MAX_FRAME_LEN - around, true},
      {"limit + 1", MAX_FRAME_LEN - around + 1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<IoResult<Envelope>> got;
    std::thread read([&] { got = codec::read_frame(pair->second); });
    broker::send_frame(writer, Envelope::make("net-streams-reply", Json{{"t", std::string(tc.text_bytes, 'x')}}));
    read.join();
    ASSERT_TRUE(got && got->has_value());
    if (tc.fits) {
      EXPECT_EQ((*got)->kind, "net-streams-reply");
    } else {
      EXPECT_EQ((*got)->kind, "error");
      EXPECT_EQ((*got)->payload["message"],
                fmt::format("net-streams-reply not sent: frame too large: {} bytes", MAX_FRAME_LEN + 1));
    }
  }
}

}  // namespace
}  // namespace qel
