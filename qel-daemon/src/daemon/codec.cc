#include "daemon/codec.h"

#include <array>
#include <cstdint>
#include <set>

#include <fmt/format.h>

namespace qel::codec {
namespace {

IoError invalid(std::string text) { return IoError(ErrorKind::InvalidData, std::move(text)); }

std::string too_large(std::size_t n) { return fmt::format("frame too large: {} bytes", n); }

// The envelope's own fields; a repeated top-level key makes the frame
// unreadable, while keys inside the payload keep their first position and
// take their last value (the generic JSON value's rule).
IoResult<Envelope> envelope_from_json(const Json& j, bool duplicate_key, const std::string& dup) {
  if (duplicate_key) return std::unexpected(invalid(fmt::format("duplicate field `{}`", dup)));
  Envelope env;
  const Json* version = nullptr;
  const Json* kind = nullptr;
  const Json* payload = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("protocol_version"); it != j.end()) version = &*it;
    if (auto it = j.find("kind"); it != j.end()) kind = &*it;
    if (auto it = j.find("payload"); it != j.end()) payload = &*it;
    if (!version) return std::unexpected(invalid("missing field `protocol_version`"));
    if (!kind) return std::unexpected(invalid("missing field `kind`"));
  } else if (j.is_array()) {
    if (j.size() < 2 || j.size() > 3) {
      return std::unexpected(invalid(fmt::format(
          "invalid length {}, expected {}", j.size(),
          j.size() > 3 ? "fewer elements in array" : "struct Envelope with 3 elements")));
    }
    version = &j[0];
    kind = &j[1];
    if (j.size() == 3) payload = &j[2];
  } else {
    return std::unexpected(invalid(fmt::format("invalid type: {}, expected struct Envelope",
                                               j.type_name())));
  }
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > UINT32_MAX) {
    return std::unexpected(invalid("invalid value for `protocol_version`, expected u32"));
  }
  if (!kind->is_string()) return std::unexpected(invalid("invalid type for `kind`, expected a string"));
  env.protocol_version = version->get<std::uint32_t>();
  env.kind = kind->get<std::string>();
  if (payload) env.payload = *payload;
  return env;
}

}  // namespace

IoResult<Envelope> decode_body(std::string_view body) {
  bool duplicate = false;
  std::string dup;
  std::set<std::string> top_keys;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!top_keys.insert(k).second && !duplicate) {
        duplicate = true;
        dup = k;
      }
    }
    return true;
  };
  Json j = Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Find the position for the message without exceptions escaping.
    try {
      [[maybe_unused]] Json again = Json::parse(body.begin(), body.end());
    } catch (const Json::parse_error& e) {
      return std::unexpected(invalid(e.what()));
    }
    return std::unexpected(invalid("malformed JSON"));
  }
  return envelope_from_json(j, duplicate, dup);
}

IoResult<Envelope> read_frame(const platform::Stream& stream) {
  std::array<std::byte, 4> len_bytes;
  if (auto r = stream.read_exact(len_bytes); !r) return std::unexpected(r.error());
  const std::uint32_t n = (std::uint32_t(len_bytes[0]) << 24) | (std::uint32_t(len_bytes[1]) << 16) |
                          (std::uint32_t(len_bytes[2]) << 8) | std::uint32_t(len_bytes[3]);
  if (n > MAX_FRAME_LEN) return std::unexpected(invalid(too_large(n)));
  std::string body(n, '\0');
  if (auto r = stream.read_exact(std::as_writable_bytes(std::span(body))); !r) {
    return std::unexpected(r.error());
  }
  return decode_body(body);
}

IoResult<std::string> encode_frame(const Envelope& env) {
  Json j = Json::object();
  j["protocol_version"] = env.protocol_version;
  j["kind"] = env.kind;
  j["payload"] = env.payload;
  std::string out(4, '\0');
  try {
    out += j.dump(-1, ' ', false, Json::error_handler_t::strict);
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
