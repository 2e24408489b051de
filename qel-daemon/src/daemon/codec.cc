#include "daemon/codec.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <set>

#include "daemon/records.h"

namespace qel::codec {
namespace {

IoError invalid(std::string text) { return IoError(ErrorKind::InvalidData, std::move(text)); }

std::string too_large(std::size_t n) { return fmt::format("frame too large: {} bytes", n); }

// Nesting deeper than this is refused while parsing: deeper values would be
// copied, compared and destroyed by recursion.
constexpr int MAX_DEPTH = 128;  // levels of arrays and objects, the envelope's own included

struct TooDeep {};
struct DuplicateKey {
  std::string key;
};

// "[json.exception.parse_error.101] parse error at line 1, column 5: text"
// becomes "text at line 1 column 5".
std::string parse_message(const char* what) {
  std::string_view w(what);
  const auto at = w.find("at line ");
  const auto comma = w.find(", column ", at);
  const auto colon = w.find(": ", comma);
  if (at == w.npos || comma == w.npos || colon == w.npos) return std::string(w);
  return fmt::format("{} at line {} column {}", w.substr(colon + 2),
                     w.substr(at + 8, comma - at - 8), w.substr(comma + 9, colon - comma - 9));
}

}  // namespace

IoResult<Envelope> decode_body(std::string_view body) {
  // A repeated envelope key makes the frame unreadable; inside the payload a
  // repeated key keeps its first position and takes its last value.
  std::set<std::string, std::less<>> top_keys;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_DEPTH - 1) {
      throw TooDeep{};
    }
    if (depth == 1 && event == Json::parse_event_t::key) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!top_keys.insert(k).second) throw DuplicateKey{k};
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(body.begin(), body.end(), watch);
  } catch (const Json::parse_error& e) {
    return std::unexpected(invalid(parse_message(e.what())));
  } catch (const TooDeep&) {
    return std::unexpected(invalid("recursion limit exceeded"));
  } catch (const DuplicateKey& d) {
    return std::unexpected(invalid(record::duplicate_field(d.key)));
  }
  auto env = record::from_json<Envelope>(std::move(j));
  if (!env) return std::unexpected(invalid(std::move(env.error())));
  return std::move(*env);
}

IoResult<Envelope> read_frame(const platform::Stream& stream) {
  std::array<std::byte, 4> len_bytes;
  if (auto r = stream.read_exact(len_bytes); !r) return std::unexpected(r.error());
  const std::uint32_t n = (std::uint32_t(len_bytes[0]) << 24) |
                          (std::uint32_t(len_bytes[1]) << 16) | (std::uint32_t(len_bytes[2]) << 8) |
                          std::uint32_t(len_bytes[3]);
  if (n > MAX_FRAME_LEN) return std::unexpected(invalid(too_large(n)));
  std::string body(n, '\0');
  if (auto r = stream.read_exact(std::as_writable_bytes(std::span(body))); !r) {
    return std::unexpected(r.error());
  }
  return decode_body(body);
}

IoResult<std::string> encode_frame(const Envelope& env) {
  // The envelope's keys written around the payload's own text, so the payload
  // (an output chunk, say) is not copied into a second JSON value first.
  std::string out(4, '\0');
  try {
    constexpr auto strict = Json::error_handler_t::strict;
    out += fmt::format("{{\"protocol_version\":{},\"kind\":", env.protocol_version);
    nlohmann::detail::serializer<Json> text(nlohmann::detail::output_adapter<char>(out), ' ',
                                            strict);
    text.dump(Json(env.kind), false, false, 0);
    out += ",\"payload\":";
    text.dump(env.payload, false, false, 0);
    out += '}';
  } catch (const Json::exception& e) {
    return std::unexpected(invalid(e.what()));
  }
  const std::size_t n = out.size() - 4;
  if (n > MAX_FRAME_LEN) return std::unexpected(invalid(too_large(n)));
  out[0] = char(n >> 24);
  out[1] = char(n >> 16);
  out[2] = char(n >> 8);
  out[3] = char(n);
  return out;
}

IoResult<void> write_frame(const platform::Stream& stream, const Envelope& env) {
  auto bytes = encode_frame(env);
  if (!bytes) return std::unexpected(bytes.error());
  return stream.write_all(std::as_bytes(std::span(*bytes)));
}

}  // namespace qel::codec
