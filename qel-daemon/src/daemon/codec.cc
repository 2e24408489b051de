#include "daemon/codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "daemon/records.h"
#include "platform/memory.h"
#include "store/json_strict.h"

namespace qel::codec {
namespace {

IoError invalid(std::string text) { return IoError(ErrorKind::InvalidData, std::move(text)); }

std::string too_large(std::size_t n) { return fmt::format("frame too large: {} bytes", n); }

// Nesting deeper than this is refused while parsing: deeper values would be
// copied, compared and destroyed by recursion.
constexpr int MAX_DEPTH = 128;  // levels of arrays and objects, the envelope's own included

// "[json.exception.parse_error.101] parse error at line 1, column 5: text"
// becomes "text at line 1 column 5".
std::string parse_message(const char* what) {
  std::string_view w(what);
  const auto at = w.find("at line ");
  const auto comma = w.find(", column ", at);
  const auto colon = w.find(": ", comma);
  if (at == w.npos || comma == w.npos || colon == w.npos) return std::string(w);
  return fmt::format("{} at line {} column {}", w.substr(colon + 2), w.substr(at + 8, comma - at - 8),
                     w.substr(comma + 9, colon - comma - 9));
}

}  // namespace

namespace {

// A string value of at least this many plain characters is parsed as "" and
// put back whole afterwards: the JSON lexer spends some eighty instructions
// on each character, and a base64 payload has ten thousand of them.
constexpr std::size_t kLongString = 64;  // characters

// A lifted value at least this long, and at least half its body, takes the
// body's own storage in decode_owned_body.
constexpr std::size_t kTakeBodyFrom = 1024 * 1024;  // bytes

// A body with its long plain string values emptied, and for every string
// value in document order the text taken out of it (or nothing).
struct Lifted {
  std::string text;
  std::vector<std::optional<std::string_view>> values;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How many leading bytes of [p, p + n) are plain: printable ASCII other than
// a quote or a backslash. Eight bytes at a time: a base64 payload is
// megabytes of them, each looked at here before the parse.
std::size_t plain_run(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    const std::uint64_t quote = x ^ (ones * '"');
    const std::uint64_t backslash = x ^ (ones * '\\');
    // A high bit in any term marks a byte that is >= 0x80, < 0x20, a quote
    // or a backslash (a borrow can mark more bytes, never fewer).
    const std::uint64_t stop =
        (x | ((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
    if (stop != 0) break;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return i;
}

// Nothing when the body has no long plain string value. Plain characters are
// valid inside any JSON string, so the emptied text parses exactly when the
// body does, with the same structure; string boundaries are found as the
// lexer finds them (a backslash escapes the next character).
std::optional<Lifted> lift_long_strings(std::string_view body) {
  Lifted out;
  bool any = false;
  std::size_t copied = 0;  // body bytes already in out.text
  const std::size_t n = body.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (body[i] != '"') continue;
    std::size_t j = i + 1;
    bool plain = true;
    while (j < n) {
      j += plain_run(body.data() + j, n - j);
      if (j >= n || body[j] == '"') break;
      plain = false;
      j += body[j] == '\\' ? 2 : 1;
    }
    if (j >= n) break;  // unterminated: the parser reports it
    std::size_t k = j + 1;
    while (k < n && json_space(body[k])) ++k;
    if (k < n && body[k] == ':') {  // a key: left as it is
      i = j;
      continue;
    }
    if (plain && j - i - 1 >= kLongString) {
      out.text.append(body.substr(copied, i + 1 - copied));
      copied = j;
      out.values.emplace_back(body.substr(i + 1, j - i - 1));
      any = true;
    } else {
      out.values.emplace_back(std::nullopt);
    }
    i = j;
  }
  if (!any) return std::nullopt;
  out.text.append(body.substr(copied));
  return out;
}

// The envelope's checks while its body is parsed: the nesting bound, a
// repeated envelope key, and the lifted long strings put back in document
// order. Inside the payload a repeated key keeps its first position and takes
// its last value (the builder's own rule).
class EnvelopeWatch final : public json_strict::Builder::Watch {
 public:
  // With `left_empty`, that lifted value stays "" (its caller fills it in
  // afterwards, through left_empty_at()).
  explicit EnvelopeWatch(const Lifted* lifted, std::optional<std::size_t> left_empty = std::nullopt)
      : lifted_(lifted), left_empty_(left_empty) {}

  bool open(std::size_t depth) override {
    if (depth + 1 < std::size_t(MAX_DEPTH)) return true;
    refusal_ = "recursion limit exceeded";
    return false;
  }
  bool duplicate(const json_strict::Builder& at, const std::string& key) override {
    repeated_ = true;
    if (at.depth() != 1) return true;
    refusal_ = record::duplicate_field(key);
    return false;
  }
  void string(std::string& value) override {
    if (!lifted_) return;
    if (next_value_ >= lifted_->values.size()) {
      misplaced_ = true;
    } else if (next_value_ == left_empty_) {
      value.clear();
    } else if (const auto& v = lifted_->values[next_value_]; v) {
      value.reserve(v->size());
      platform::fault_in(value.data(), v->size());
      value.assign(v->data(), v->size());
    }
    ++next_value_;
  }
  // Called right after string() for the same value.
  void stored(std::string& value) override {
    if (left_empty_ && next_value_ == *left_empty_ + 1 && !left_empty_at_) left_empty_at_ = &value;
  }

  // Every lifted value went back to its place.
  bool in_step() const { return !lifted_ || (!misplaced_ && next_value_ == lifted_->values.size()); }
  const std::string& refusal() const { return refusal_; }
  // Where the value left empty is in the parsed tree; nothing when a key
  // came again, which may have replaced it.
  std::string* left_empty_at() const { return repeated_ ? nullptr : left_empty_at_; }

 private:
  const Lifted* lifted_;
  std::optional<std::size_t> left_empty_;
  std::size_t next_value_ = 0;
  bool misplaced_ = false;
  bool repeated_ = false;
  std::string* left_empty_at_ = nullptr;
  std::string refusal_;
};

// Parses `text` with the envelope's checks, watched by `watch`.
IoResult<Json> parse_checked(std::string_view text, EnvelopeWatch& watch) {
  json_strict::Builder builder(watch);
  auto j = builder.parse(text);
  if (!j) {
    using Kind = json_strict::Builder::Failure::Kind;
    switch (j.error().kind) {
      case Kind::Syntax: return std::unexpected(invalid(parse_message(j.error().what.c_str())));
      // A number beyond double range (1e999): the library reports it apart
      // from syntax errors, and without a position.
      case Kind::OutOfRange: return std::unexpected(invalid("number out of range"));
      case Kind::Stopped: return std::unexpected(invalid(watch.refusal()));
    }
  }
  if (!watch.in_step()) return std::unexpected(invalid("string values out of step"));
  return std::move(*j);
}

// The same; with `lifted`, the emptied string values get their text back in
// document order.
IoResult<Json> parse_checked(std::string_view text, const Lifted* lifted) {
  EnvelopeWatch watch(lifted);
  return parse_checked(text, watch);
}

}  // namespace

namespace {

IoResult<Envelope> to_envelope(IoResult<Json> j) {
  if (!j) return std::unexpected(std::move(j.error()));
  auto env = record::from_json<Envelope>(std::move(*j));
  if (!env) return std::unexpected(invalid(std::move(env.error())));
  return std::move(*env);
}

}  // namespace

IoResult<Envelope> detail::decode_body_reference(std::string_view body) {
  return to_envelope(parse_checked(body, nullptr));
}

IoResult<Envelope> decode_body(std::string_view body) {
  auto lifted = lift_long_strings(body);
  auto j = lifted ? parse_checked(lifted->text, &*lifted) : parse_checked(body, nullptr);
  // Any refusal is worded from the body itself (positions included).
  if (!j && lifted) j = parse_checked(body, nullptr);
  return to_envelope(std::move(j));
}

IoResult<Envelope> decode_owned_body(std::string body) {
  auto lifted = lift_long_strings(body);
  if (!lifted) return to_envelope(parse_checked(body, nullptr));
  // The largest value, when it is most of a large body, takes the body's
  // storage once the parse has succeeded: a copy would fault in as many
  // fresh pages again.
  std::optional<std::size_t> largest;
  for (std::size_t i = 0; i < lifted->values.size(); ++i) {
    const auto& v = lifted->values[i];
    if (v && (!largest || v->size() > lifted->values[*largest]->size())) largest = i;
  }
  if (largest) {
    const std::size_t n = lifted->values[*largest]->size();
    if (n < kTakeBodyFrom || n < body.size() / 2) largest.reset();
  }
  EnvelopeWatch watch(&*lifted, largest);
  auto j = parse_checked(lifted->text, watch);
  if (j && largest) {
    if (std::string* at = watch.left_empty_at()) {
      const std::string_view v = *lifted->values[*largest];
      const auto from = static_cast<std::size_t>(v.data() - body.data());
      const std::size_t n = v.size();
      body.erase(0, from);
      body.resize(n);
      *at = std::move(body);
    } else {
      j = parse_checked(lifted->text, &*lifted);  // a repeated key: copy as decode_body does
    }
  }
  // Any refusal is worded from the body itself (positions included).
  if (!j) j = parse_checked(body, nullptr);
  return to_envelope(std::move(j));
}

namespace {

template <class ReadExact>
IoResult<std::string> read_body_with(ReadExact read_exact) {
  std::array<std::byte, kLengthBytes> len_bytes;
  if (auto r = read_exact(std::span<std::byte>(len_bytes)); !r) return std::unexpected(r.error());
  const std::uint32_t n = get_length(len_bytes.data());
  if (n > MAX_FRAME_LEN) return std::unexpected(invalid(too_large(n)));
  // Read straight into the body, which is not zero-filled first.
  std::string body;
  IoResult<void> read;
  body.resize_and_overwrite(n, [&](char* p, std::size_t) {
    platform::fault_in(p, n);
    read = read_exact(std::as_writable_bytes(std::span(p, n)));
    return read ? std::size_t{n} : std::size_t{0};
  });
  if (!read) return std::unexpected(read.error());
  return body;
}

IoResult<Envelope> decode(IoResult<std::string> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_owned_body(std::move(*body));
}

}  // namespace

IoResult<std::string> read_body(const platform::Stream& stream) {
  return read_body_with([&](std::span<std::byte> buf) { return stream.read_exact(buf); });
}

IoResult<std::string> read_body(const platform::Stream& stream, std::chrono::steady_clock::time_point deadline) {
  return read_body_with([&](std::span<std::byte> buf) { return stream.read_exact_until(buf, deadline); });
}

FrameReader::FrameReader(const platform::Stream& stream)
    : stream_(&stream), buf_(std::make_unique_for_overwrite<std::byte[]>(kReadAhead)) {}

bool FrameReader::frame_buffered() const {
  const std::size_t avail = tail_ - head_;
  if (avail < kLengthBytes) return false;
  return avail - kLengthBytes >= get_length(buf_.get() + head_);
}

IoResult<std::string> FrameReader::read_body() {
  return read_body_with([&](std::span<std::byte> out) { return read_exact(out); });
}

std::size_t FrameReader::take(std::span<std::byte> out) {
  const std::size_t n = std::min(out.size(), tail_ - head_);
  std::copy_n(buf_.get() + head_, n, out.data());
  head_ += n;
  return n;
}

IoResult<void> FrameReader::read_exact(std::span<std::byte> out) {
  std::size_t done = take(out);
  while (done < out.size()) {
    const auto rest = out.subspan(done);
    // The buffer is empty here. What it could not hold goes straight in.
    if (rest.size() >= kReadAhead) return stream_->read_exact(rest);
    head_ = tail_ = 0;
    auto got = stream_->read_some(std::span<std::byte>(buf_.get(), kReadAhead));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoError(ErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    tail_ = *got;
    done += take(rest);
  }
  return {};
}

IoResult<Envelope> read_frame(const platform::Stream& stream) { return decode(read_body(stream)); }

IoResult<Envelope> read_frame(const platform::Stream& stream,
                              std::chrono::steady_clock::time_point deadline) {
  return decode(read_body(stream, deadline));
}

namespace {

// Anything but a plain string goes through the library's own compact dump,
// which throws on invalid UTF-8 (strict).
void dump_leaf(const Json& v, std::string& out) {
  out += v.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// True when the compact dump of `s` is `s` in quotes: printable ASCII (DEL
// included, as the serializer leaves it) without '"' or '\\'. Eight bytes at
// a time: a base64 chunk is some ten thousand of them.
bool plain_string(std::string_view s) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    // Any byte >= 0x80, < 0x20 (checked on bytes below 0x80 only), '"' or '\\'.
    if ((v & highs) != 0 || ((v - ones * 0x20) & ~v & highs) != 0 || has_zero(v ^ (ones * '"')) ||
        has_zero(v ^ (ones * '\\'))) {
      return false;
    }
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The compact dump of `v`, byte for byte the serializer's, with plain strings
// (base64 payloads above all) appended whole instead of escaped one byte at a
// time.
void dump_compact(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (plain_string(key)) {
          out += '"';
          out += key;
          out += '"';
        } else {
          dump_leaf(Json(key), out);
        }
        out += ':';
        dump_compact(value, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& value : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        dump_compact(value, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (plain_string(s)) {
        out += '"';
        out += s;
        out += '"';
        return;
      }
      break;
    }
    default:
      break;
  }
  dump_leaf(v, out);
}

// Bytes of the strings inside `v`: a size hint for the frame buffer.
std::size_t string_bytes(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::size_t n = 0;
      for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) n += key.size() + string_bytes(value);
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 0;
      for (const auto& value : v.get_ref<const Json::array_t&>()) n += string_bytes(value);
      return n;
    }
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size();
    default:
      return 0;
  }
}

}  // namespace

IoResult<std::string> encode_frame(const Envelope& env) {
  // The envelope's keys written around the payload's own text, so the payload
  // (an output chunk, say) is not copied into a second JSON value first.
  std::string out(kLengthBytes, '\0');
  out.reserve(128 + env.kind.size() + string_bytes(env.payload));
  try {
    out += fmt::format("{{\"protocol_version\":{},\"kind\":", env.protocol_version);
    dump_compact(Json(env.kind), out);
    out += ",\"payload\":";
    dump_compact(env.payload, out);
    out += '}';
  } catch (const Json::exception& e) {
    return std::unexpected(invalid(e.what()));
  }
  const std::size_t n = out.size() - kLengthBytes;
  if (n > MAX_FRAME_LEN) return std::unexpected(invalid(too_large(n)));
  put_length(out.data(), static_cast<std::uint32_t>(n));
  return out;
}

IoResult<void> write_frame(const platform::Stream& stream, const Envelope& env) {
  auto bytes = encode_frame(env);
  if (!bytes) return std::unexpected(bytes.error());
  return stream.write_all(std::as_bytes(std::span(*bytes)));
}

}  // namespace qel::codec
