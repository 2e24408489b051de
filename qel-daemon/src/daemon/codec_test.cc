#include "daemon/codec.h"

#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "daemon/b64.h"
#include "daemon/msg.h"

namespace qel::codec {
namespace {

// The body as the JSON library writes the same envelope compactly.
std::string reference_body(const Envelope& env) {
  Json j = Json::object();
  j["protocol_version"] = env.protocol_version;
  j["kind"] = env.kind;
  j["payload"] = env.payload;
  return j.dump();
}

std::string body_of(const Envelope& env) {
  auto frame = encode_frame(env);
  EXPECT_TRUE(frame);
  if (!frame) return {};
  const std::string& f = *frame;
  const std::size_t n = (std::size_t(std::uint8_t(f[0])) << 24) | (std::size_t(std::uint8_t(f[1])) << 16) |
                        (std::size_t(std::uint8_t(f[2])) << 8) | std::size_t(std::uint8_t(f[3]));
  EXPECT_EQ(n, f.size() - 4);
  return f.substr(4);
}

// Strings that need escaping or carry UTF-8 must come out exactly as the
// library writes them; plain ones take the short road.
TEST(Codec, EncodedBodyMatchesTheLibraryDump) {
  const std::string texts[] = {"",       "plain",   "Zm9v+/==", "quote\"in", "back\\slash", "tab\there",
                               "\x01\x1f", "del\x7f", "caf\xc3\xa9", "\xe2\x82\xac", "new\nline", "/"};
  std::mt19937 rng(5);
  auto pick = [&] { return texts[rng() % std::size(texts)]; };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (depth > 3 ? rng() % 5 : rng() % 7) {
      case 0: return nullptr;
      case 1: return bool(rng() % 2);
      case 2: return std::uint64_t(rng()) << (rng() % 32);
      case 3: return -std::int64_t(rng() % 1000);
      case 4: return pick();
      case 5: {
        Json o = Json::object();
        for (int k = int(rng() % 4); k > 0; --k) o[pick()] = value(depth + 1);
        return o;
      }
      default: {
        Json a = Json::array();
        for (int k = int(rng() % 4); k > 0; --k) a.push_back(value(depth + 1));
        return a;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    Envelope env = Envelope::make(pick(), value(0));
    ASSERT_EQ(body_of(env), reference_body(env)) << env.payload.dump();
  }
  Envelope floats = Envelope::make("x", Json{{"f", 0.1}, {"g", 2.0}, {"h", -1e300}});
  EXPECT_EQ(body_of(floats), reference_body(floats));
}

// One byte that needs escaping (or is UTF-8) at every place of a longer
// string, so both the word-wide and the byte-wise checks see it.
TEST(Codec, EveryPositionOfAnEscapedByte) {
  const std::string specials[] = {"\"", "\\", "\x1f", "\n", "\x00", "\xc3\xa9", "\x7f", " ", "~"};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'A');
      text.replace(at, 1, special);
      SCOPED_TRACE(::testing::Message() << "byte " << int(std::uint8_t(special[0])) << " at " << at);
      Envelope env = Envelope::make("k", Json{{"s", text}, {text, 1}});
      EXPECT_EQ(body_of(env), reference_body(env));
    }
  }
}

TEST(Codec, OutputEventBody) {
  const std::string chunk = "hi\r\n";
  Envelope env = msg::output_envelope(3, 7, std::as_bytes(std::span(chunk)));
  EXPECT_EQ(body_of(env),
            R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":7,"data_b64":"aGkNCg=="}})");
}

TEST(Codec, InvalidUtf8IsRefusedNotWritten) {
  Envelope env = Envelope::make("x", Json{{"s", std::string("\xff")}});
  auto frame = encode_frame(env);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, ErrorKind::InvalidData);
}

// Long plain string values take a short road through the parser; every body,
// valid or broken, must read as the plain parse reads it (same envelope, same
// key order, same refusal text with its position).
TEST(Codec, DecodedBodyMatchesThePlainParse) {
  std::mt19937 rng(9);
  auto long_text = [&](std::size_t n) {
    std::string t;
    const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= ~\x7f";
    for (std::size_t i = 0; i < n; ++i) t += alpha[rng() % alpha.size()];
    return t;
  };
  auto text = [&]() -> std::string {
    switch (rng() % 6) {
      case 0: return "";
      case 1: return "short";
      case 2: return long_text(64 + rng() % 200);
      case 3: return long_text(63);
      case 4: return long_text(80) + "\"q\\" + long_text(70);
      default: return long_text(70) + "caf\xc3\xa9";
    }
  };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (depth > 2 ? rng() % 4 : rng() % 6) {
      case 0: return nullptr;
      case 1: return std::uint64_t(rng());
      case 2:
      case 3: return text();
      case 4: {
        Json o = Json::object();
        for (int k = int(rng() % 4); k > 0; --k) o[rng() % 3 ? std::string("k") + char('a' + rng() % 4) : text()] = value(depth + 1);
        return o;
      }
      default: {
        Json a = Json::array();
        for (int k = int(rng() % 4); k > 0; --k) a.push_back(value(depth + 1));
        return a;
      }
    }
  };
  const std::string breakers[] = {"\"", "\\", ":", ",", "}", "\n", "\x01", "\xff", " ", "]"};
  int valid = 0;
  for (int i = 0; i < 4000; ++i) {
    Json j = {{"protocol_version", 1}, {"kind", text()}, {"payload", value(0)}};
    std::string body = rng() % 4 == 0 ? j.dump(1) : j.dump();
    if (rng() % 2 && !body.empty()) {
      const std::size_t at = rng() % body.size();
      if (rng() % 5 == 0) body.resize(at);
      else body.replace(at, rng() % 2, breakers[rng() % std::size(breakers)]);
    }
    auto fast = decode_body(body);
    auto owned = decode_owned_body(body);
    auto ref = detail::decode_body_reference(body);
    ASSERT_EQ(bool(fast), bool(ref)) << body;
    ASSERT_EQ(bool(owned), bool(ref)) << body;
    if (ref) {
      ++valid;
      EXPECT_EQ(fast->kind, ref->kind);
      EXPECT_EQ(fast->payload.dump(), ref->payload.dump()) << body;
      EXPECT_EQ(owned->payload.dump(), ref->payload.dump()) << body;
    } else {
      EXPECT_EQ(fast.error().text, ref.error().text) << body;
      EXPECT_EQ(fast.error().kind, ref.error().kind);
      EXPECT_EQ(owned.error().text, ref.error().text) << body;
    }
  }
  EXPECT_GT(valid, 1500);
}

// The scan for long plain strings reads eight bytes at a time: each byte
// at or next to the edge of plain, at every place within a word, must read
// as the plain parse reads it.
TEST(Codec, LongStringsWithOneByteAtTheEdgeOfPlainMatchThePlainParse) {
  const std::string edges[] = {"\x1f", " ", "\x7f", "\x80", "\xc3\xa9", "\\\"", "\\n", "\\", "\"", std::string(1, '\0')};
  for (const auto& edge : edges) {
    for (std::size_t at = 0; at < 20; ++at) {
      std::string value(90, 'Q');
      value.replace(at, 1, edge);
      const std::string body = R"({"protocol_version":1,"kind":"x","payload":{"data_b64":")" + value + R"(","n":1}})";
      SCOPED_TRACE(::testing::Message() << "edge " << ::testing::PrintToString(edge) << " at " << at);
      auto fast = decode_body(body);
      auto ref = detail::decode_body_reference(body);
      ASSERT_EQ(bool(fast), bool(ref));
      if (ref) {
        EXPECT_EQ(fast->payload.dump(-1, ' ', false, Json::error_handler_t::replace),
                  ref->payload.dump(-1, ' ', false, Json::error_handler_t::replace));
      } else {
        EXPECT_EQ(fast.error().text, ref.error().text);
      }
    }
  }
}

// A body given up to the decoder lends its storage to the large value that
// is most of it, and reads as the plain parse reads it in every shape
// around that value: repeated keys either side, arrays, a refusal after it.
TEST(Codec, AnOwnedBodyLendsItsStorageToItsLargeValue) {
  const std::string big(2 * 1024 * 1024 + 3, 'Q');
  const std::string head = R"({"protocol_version":1,"kind":"x","payload":)";
  struct Case {
    std::string name;
    std::string payload;
    bool storage_taken;
  };
  const Case cases[] = {
      {"alone", R"({"data_b64":")" + big + R"(","op_id":1})", true},
      {"in an array", R"({"chunks":["a",")" + big + R"("]})", true},
      {"key repeated after it", R"({"data_b64":")" + big + R"(","data_b64":"x"})", false},
      {"key repeated before it", R"({"data_b64":"x","data_b64":")" + big + R"("})", false},
      {"two halves", R"({"a":")" + big + R"(","b":")" + big + R"("})", false},
      {"refused after it", R"({"data_b64":")" + big + R"(","n":tru})", false},
      {"out of range after it", R"({"data_b64":")" + big + R"(","n":1e999})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = head + c.payload + "}";
    const auto ref = detail::decode_body_reference(body);
    const char* storage = body.data();
    const auto got = decode_owned_body(std::move(body));
    ASSERT_EQ(bool(got), bool(ref));
    if (!ref) {
      EXPECT_EQ(got.error().text, ref.error().text);
      continue;
    }
    EXPECT_EQ(got->payload, ref->payload);
    bool taken = false;
    for (const auto& [key, value] : got->payload.items()) {
      const Json& s = value.is_array() ? value.back() : value;
      if (s.is_string() && s.get_ref<const std::string&>().data() == storage) taken = true;
    }
    EXPECT_EQ(taken, c.storage_taken);
  }
}

// The JSON library reports these apart from syntax errors; they must come
// back as refusals, on the short road for long strings too, not as a throw.
TEST(Codec, NumberBeyondDoubleRangeIsRefused) {
  const std::string long_string(100, 'A');
  const std::string bodies[] = {
      R"({"protocol_version":1,"kind":"x","payload":1e999})",
      R"({"protocol_version":1,"kind":"x","payload":[-1e400]})",
      R"({"protocol_version":1e999,"kind":"x"})",
      R"({"protocol_version":1,"kind":"x","payload":{"data_b64":")" + long_string + R"(","n":123e4567}})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    IoResult<Envelope> got, ref;
    ASSERT_NO_THROW(got = decode_body(body));
    ASSERT_NO_THROW(ref = detail::decode_body_reference(body));
    ASSERT_FALSE(got);
    ASSERT_FALSE(ref);
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(got.error().text, "number out of range");
    EXPECT_EQ(ref.error().text, got.error().text);
  }
}

// A payload object of 200,000 keys (half a minute of CPU with the JSON
// library's own parser) reads like any other, each rule of the envelope
// holding at that size.
TEST(Codec, LargeObjectsKeepTheEnvelopeRules) {
  constexpr std::size_t n = 200'000;
  std::string members;
  for (std::size_t i = 0; i < n; ++i) members += "\"k" + std::to_string(n - i) + "\":" + std::to_string(i) + ",";
  const std::string long_string(100, 'A');
  const struct {
    const char* name;
    std::string body;
    std::string error;  // empty: read
    std::size_t size;   // of the payload object
    const char* last;   // its last key
    int k7;             // the value of "k7"
  } cases[] = {
      {"payload of many keys", R"({"protocol_version":1,"kind":"x","payload":{)" + members + R"("end":0}})", "",
       n + 1, "end", int(n - 7)},
      {"repeated payload key: first place, last value",
       R"({"protocol_version":1,"kind":"x","payload":{)" + members + R"("k7":-1}})", "", n, "k1", -1},
      {"long strings among them",
       R"({"protocol_version":1,"kind":"x","payload":{)" + members + R"("s":")" + long_string + R"("}})", "", n + 1,
       "s", int(n - 7)},
      {"envelope key repeated after it",
       R"({"protocol_version":1,"kind":"x","payload":{)" + members + R"("end":0},"kind":"y"})",
       "duplicate field `kind`", 0, "", 0},
      {"envelope of many keys", R"({"protocol_version":1,)" + members + R"("kind":"x"})", "", 0, "", 0},
      {"envelope of many keys, one repeated", R"({"protocol_version":1,)" + members + R"("k9":0,"kind":"x"})",
       "duplicate field `k9`", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_body(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->kind, "x");
    if (c.size == 0) continue;
    ASSERT_EQ(got->payload.size(), c.size);
    EXPECT_EQ(got->payload.begin().key(), "k" + std::to_string(n));
    EXPECT_EQ(std::prev(got->payload.end()).key(), c.last);
    EXPECT_EQ(got->payload["k7"], c.k7);
    EXPECT_EQ(std::next(got->payload.begin(), n - 7).key(), "k7");
    if (c.last == std::string("s")) {
      EXPECT_EQ(got->payload["s"], long_string);
    }
  }
}

TEST(Codec, LongOutputEventRoundTrips) {
  std::string chunk(8192, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 7);
  auto frame = encode_frame(msg::output_envelope(2, 9, std::as_bytes(std::span(chunk))));
  ASSERT_TRUE(frame);
  auto env = decode_body(std::string_view(*frame).substr(4));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->kind, "output");
  EXPECT_EQ(env->payload["seq"], 9);
  EXPECT_EQ(env->payload["data_b64"].get<std::string>(), b64::encode(chunk));
}

}  // namespace
}  // namespace qel::codec
