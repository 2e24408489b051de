// Frames and the hello over a real socket pair: what a broker's connection
// thread sees from a client, byte for byte.
#include "daemon/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon/codec.h"

namespace qel {
namespace {

using platform::Stream;

// Four bytes, most significant first, e.g. 85 gives 00 00 00 55, the frame length prefix.
std::string be32(std::uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

// Prefixes the body with its length, e.g. "one" becomes 00 00 00 03 followed by "one".
std::string framed(const std::string& body) { return be32(std::uint32_t(body.size())) + body; }

// A failing ASSERT_TRUE here returns only from put; the calling test goes on.
void put(const Stream& s, const std::string& bytes) {
  ASSERT_TRUE(s.write_all(std::as_bytes(std::span(bytes))));
}

struct Pair {
  Stream client, broker;
};

// The first stream plays the client, the second the broker.
Pair pair() {
  auto p = platform::stream_pair();
  if (!p) ADD_FAILURE() << p.error().text;
  return {p->first, p->second};
}

// What recv_hello says about one first frame body.
IoResult<Hello> hello_from(const std::string& body) {
  // A fresh pair per body, so a refused case cannot leave bytes for the next one.
  auto p = pair();
  put(p.client, framed(body));
  return transport::recv_hello(p.broker, Role::Brain);
}

TEST(Hello, BrainHelloIsTheKnown85Bytes) {
  auto p = pair();
  ASSERT_TRUE(transport::send_hello(p.client, Role::Brain));
  const std::string body =
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  ASSERT_EQ(body.size(), 85u);
  // Exactly the 4-byte prefix plus the body, so any extra byte would stay unread rather than break
  // the comparison.
  std::string got(4 + 85, '\0');
  ASSERT_TRUE(p.broker.read_exact(std::as_writable_bytes(std::span(got))));
  // 85 is 0x55, hence three zero bytes and then \x55 as the prefix.
  EXPECT_EQ(got, std::string("\0\0\0\x55", 4) + body);
}

TEST(Hello, SentHelloIsAcceptedByTheBroker) {
  auto p = pair();
  ASSERT_TRUE(transport::send_hello(p.client, Role::Brain));
  auto h = transport::recv_hello(p.broker, Role::Brain);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(*h, Hello::make(Role::Brain));
}

TEST(Hello, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;  // empty: accepted
  };
  // Cases with empty text must be accepted, e.g. version 7 (no upper bound is checked), any
  // envelope version, and the array form of the payload.
  const Case cases[] = {
      {"version 7 accepted",
       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":7,"role":"brain"}})",
       ""},
      {"envelope version never compared",
       R"({"protocol_version":9,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})",
       ""},
      {"version 0",
       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
       "peer protocol version 0 below minimum supported 1"},
      {"version 0 before role",
       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
       "peer protocol version 0 below minimum supported 1"},
      {"role broker",
       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
      {"kind spawn",
       R"({"protocol_version":1,"kind":"spawn","payload":{"protocol_version":1,"role":"brain"}})",
       "expected hello frame, got kind spawn"},
      {"kind Hello",
       R"({"protocol_version":1,"kind":"Hello","payload":{"protocol_version":1,"role":"brain"}})",
       "expected hello frame, got kind Hello"},
      {"no payload", R"({"protocol_version":1,"kind":"hello"})",
       "invalid type: null, expected struct Hello"},
      {"no role", R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1}})",
       "missing field `role`"},
      {"unknown role",
       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})",
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {"array form", R"({"protocol_version":1,"kind":"hello","payload":[1,"brain"]})", ""},
      {"version above u32",
       R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":4294967296,"role":"brain"}})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own socket pair through hello_from.
    auto h = hello_from(c.body);
    if (c.text.empty()) {
      EXPECT_TRUE(h) << h.error().text;
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(h.error().text, c.text);
    }
  }
}

TEST(Hello, EndOfStreamBeforeHelloPassesThrough) {
  auto p = pair();
  // Closing the client's write side gives end of stream before any frame; recv_hello must report
  // UnexpectedEof, not InvalidData.
  p.client.shutdown_write();
  auto h = transport::recv_hello(p.broker, Role::Brain);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, ErrorKind::UnexpectedEof);
}

TEST(Frame, BodyOfExactlyMaxLenIsWrittenAndRead) {
  auto p = pair();
  // {"protocol_version":1,"kind":"k","payload":"xxx..."} sized to the limit.
  const std::string head = R"({"protocol_version":1,"kind":"k","payload":")";
  // head, then pad, then the closing quote and brace (2 bytes) add up to exactly MAX_FRAME_LEN.
  const std::string pad(MAX_FRAME_LEN - head.size() - 2, 'x');
  Envelope env = Envelope::make("k", pad);
  // The write runs on its own thread so the read can drain the socket meanwhile; a body this large
  // need not fit in the socket buffer.
  std::thread writer([&] { EXPECT_TRUE(codec::write_frame(p.client, env)); });
  auto got = codec::read_frame(p.broker);
  writer.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->payload.get_ref<const std::string&>().size(), pad.size());
}

TEST(Frame, OneByteOverMaxLenIsRefusedAfterTheLengthOnly) {
  auto p = pair();
  // A length of MAX_FRAME_LEN + 1 (16777217, so the limit is 16777216) with just two body bytes;
  // the reader must refuse on the prefix alone.
  put(p.client, be32(MAX_FRAME_LEN + 1) + "{}");
  auto got = codec::read_frame(p.broker);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(got.error().text, "frame too large: 16777217 bytes");
  // The body bytes stay unread in the stream.
  std::byte rest[2];
  // Both body bytes are still readable, proving only the 4 length bytes were consumed.
  ASSERT_TRUE(p.broker.read_exact(rest));
  EXPECT_EQ(char(rest[0]), '{');
}

TEST(Frame, WriterRefusesAnOversizedBodyWithoutWritingAByte) {
  auto p = pair();
  const std::string head = R"({"protocol_version":1,"kind":"k","payload":")";
  // One byte longer than the padding of the max-length test, so the encoded body is 16777217
  // bytes.
  Envelope env = Envelope::make("k", std::string(MAX_FRAME_LEN - head.size() - 1, 'x'));
  auto w = codec::write_frame(p.client, env);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(w.error().text, "frame too large: 16777217 bytes");
  // Only the marker written next arrives.
  ASSERT_TRUE(codec::write_frame(p.client, Envelope::make("after")));
  auto got = codec::read_frame(p.broker);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "after");
}

// One read-ahead reader over frames that arrive together, split anywhere,
// or larger than its buffer: every body whole and in order, then the end.
TEST(Frame, ReadAheadReaderGivesEveryBodyWholeAndInOrder) {
  // Spans more than three read-ahead buffers, so a body must be built from several reads.
  const std::string big(codec::FrameReader::kReadAhead * 3 + 5, 'b');
  const std::vector<std::string> bodies = {"a", std::string(100, 'c'), big, "d", std::string(5000, 'e'), "f"};
  std::string wire;
  for (const auto& b : bodies) wire += framed(b);
  // Written in pieces of these sizes, each a separate write.
  for (std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{3}, std::size_t{4097}}) {
    SCOPED_TRACE(piece);
    auto p = pair();
    std::thread writer([&] {
      for (std::size_t at = 0; at < wire.size(); at += piece) put(p.client, wire.substr(at, piece));
      // Closing the write side after the last piece lets the final read_body end with
      // UnexpectedEof.
      p.client.shutdown_write();
    });
    codec::FrameReader frames(p.broker);
    for (const auto& want : bodies) {
      auto got = frames.read_body();
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, want);
    }
    auto end = frames.read_body();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrorKind::UnexpectedEof);
    writer.join();
  }
}

TEST(Frame, ReadAheadReaderTellsAWholeBufferedFrameAndRefusesAnOversizedOne) {
  auto p = pair();
  codec::FrameReader frames(p.broker);
  EXPECT_FALSE(frames.frame_buffered());
  // The third frame's length arrives but only two of its three body bytes do.
  put(p.client, framed("one") + framed("two") + be32(3) + "th");
  ASSERT_TRUE(frames.read_body());
  // Both whole frames came in one write, so the read of "one" buffered "two" as well.
  EXPECT_TRUE(frames.frame_buffered()) << "\"two\" came with \"one\"";
  EXPECT_EQ(*frames.read_body(), "two");
  EXPECT_FALSE(frames.frame_buffered()) << "\"three\" is not whole yet";
  // "r" completes "thr"; the oversized prefix follows in the same write and is refused on its own
  // read.
  put(p.client, "r" + be32(MAX_FRAME_LEN + 1));
  EXPECT_EQ(*frames.read_body(), "thr");
  auto over = frames.read_body();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(over.error().text, "frame too large: 16777217 bytes");
}

TEST(Frame, BodiesReadOrRefused) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string text;  // checked when not empty
  };
  // Envelope rules shown here: an empty body is refused, one JSON value only, payload optional,
  // unknown keys ignored, any version accepted, a duplicate envelope key refused, and a
  // three-element array form accepted.
  const Case cases[] = {
      {"zero length", "", false, ""},
      {"two JSON values", R"({"protocol_version":1,"kind":"a"}{"protocol_version":1,"kind":"b"})",
       false, ""},
      {"missing payload", R"({"protocol_version":1,"kind":"a"})", true, ""},
      {"extra key ignored", R"({"protocol_version":1,"kind":"a","payload":1,"extra":[1,2]})", true,
       ""},
      {"version 0", R"({"protocol_version":0,"kind":"a"})", true, ""},
      {"version 9", R"({"protocol_version":9,"kind":"a"})", true, ""},
      {"whitespace allowed", " {\n\"protocol_version\" : 1 ,\t\"kind\":\"a\"}\r\n", true, ""},
      {"duplicate envelope key", R"({"protocol_version":1,"kind":"a","kind":"b"})", false,
       "duplicate field `kind`"},
      {"missing kind", R"({"protocol_version":1})", false, "missing field `kind`"},
      {"missing version", R"({"kind":"a"})", false, "missing field `protocol_version`"},
      {"negative version", R"({"protocol_version":-1,"kind":"a"})", false,
       "invalid value: integer `-1`, expected u32"},
      {"kind not a string", R"({"protocol_version":1,"kind":5})", false,
       "invalid type: integer `5`, expected a string"},
      {"not an object", "5", false, "invalid type: integer `5`, expected struct Envelope"},
      {"array form", R"([1,"a",{"x":1}])", true, ""},
      {"array too long", R"([1,"a",null,4])", false,
       "invalid length 4, expected fewer elements in array"},
      {"array too short", R"([1])", false,
       "invalid length 1, expected struct Envelope with 3 elements"},
      {"syntax error position", R"({"kind":})", false, ""},
      {"deep nesting refused",
       std::string(R"({"protocol_version":1,"kind":"a","payload":)") + std::string(200, '[') +
           std::string(200, ']') + "}",
       false, "recursion limit exceeded"},
      {"nesting within the limit",
       std::string(R"({"protocol_version":1,"kind":"a","payload":)") + std::string(126, '[') +
           std::string(126, ']') + "}",
       true, ""},
      {"nesting one over the limit",
       std::string(R"({"protocol_version":1,"kind":"a","payload":)") + std::string(127, '[') +
           std::string(127, ']') + "}",
       false, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pair();
    put(p.client, framed(c.body));
    auto got = codec::read_frame(p.broker);
    // The failure message shows the kind read or the error text, whichever applies.
    EXPECT_EQ(bool(got), c.ok) << (got ? got->kind : got.error().text);
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
      if (!c.text.empty()) {
        EXPECT_EQ(got.error().text, c.text);
      }
    }
  }
}

TEST(Frame, ParseErrorsEndWithTheirPosition) {
  auto got = codec::decode_body("{\"kind\":}");
  ASSERT_FALSE(got);
  // Column 9 is the closing brace where a value was expected: {"kind":} has it as its ninth
  // character.
  EXPECT_TRUE(got.error().text.ends_with(" at line 1 column 9")) << got.error().text;
}

TEST(Frame, RepeatedPayloadKeyKeepsFirstPlaceTakesLastValue) {
  auto got = codec::decode_body(
      R"({"protocol_version":1,"kind":"kill","payload":{"session_id":1,"x":0,"session_id":2}})");
  ASSERT_TRUE(got) << got.error().text;
  // A duplicate key inside the payload is kept, unlike in the envelope: session_id keeps its first
  // place before x but takes the later value 2.
  EXPECT_EQ(got->payload.dump(), R"({"session_id":2,"x":0})");
}

TEST(Frame, RoundTripKeepsKindPayloadOrderAndVersion) {
  auto p = pair();
  Json payload = Json::object();
  payload["z"] = 1;
  payload["a"] = Json::array({1, "two", nullptr});
  payload["m"] = Json::object({{"y", true}});
  ASSERT_TRUE(codec::write_frame(p.client, Envelope::make("spawn", payload)));
  auto got = codec::read_frame(p.broker);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->protocol_version, 1u);
  EXPECT_EQ(got->kind, "spawn");
  EXPECT_EQ(got->payload.dump(), payload.dump());
  // Keys come back in insertion order z, a, m, not sorted.
  EXPECT_EQ(got->payload.dump(), R"({"z":1,"a":[1,"two",null],"m":{"y":true}})");
}

TEST(Frame, FramesFollowEachOtherWithoutReadAhead) {
  auto p = pair();
  // Two frames back to back; read_frame must take only its own frame's bytes so the next call
  // finds "b" whole.
  ASSERT_TRUE(codec::write_frame(p.client, Envelope::make("a", 1)));
  ASSERT_TRUE(codec::write_frame(p.client, Envelope::make("b", 2)));
  p.client.shutdown_write();
  auto a = codec::read_frame(p.broker);
  auto b = codec::read_frame(p.broker);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind, "a");
  EXPECT_EQ(b->kind, "b");
  // After both frames and the closed write side, a third read reports UnexpectedEof.
  auto end = codec::read_frame(p.broker);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ErrorKind::UnexpectedEof);
}

TEST(Frame, InvalidUtf8IsRefusedOnBothSides) {
  // A lone 0xFF byte is never valid UTF-8; the encoder refuses it in a payload and the decoder
  // refuses it in a kind, both as InvalidData.
  auto w = codec::encode_frame(Envelope::make("k", std::string("\xff")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::InvalidData);
  auto r = codec::decode_body("{\"protocol_version\":1,\"kind\":\"\xff\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
}

}  // namespace
}  // namespace qel
