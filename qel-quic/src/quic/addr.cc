/*
 * Converts endpoint ids to and from hex, and endpoint addresses to and from JSON. Each transport
 * address is an object with one key that names its kind. Reading checks the shape step by step and
 * returns the first problem found as text. The caller gets that text rather than a partly filled
 * address.
 */
#include "quic/addr.h"

#include <fmt/format.h>

#include "proto/identity.h"

namespace qel::quic {

std::string EndpointId::to_hex() const { return identity::hex_lower(bytes); }

std::optional<EndpointId> EndpointId::from_hex(std::string_view hex) {
  // Any length other than 64 is refused before a digit is read.
  if (hex.size() != 64) return std::nullopt;
  // Either case is accepted; -1 marks a character that is not a hex digit.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  EndpointId id;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "a9" gives hi 10 and lo 9, so (10 << 4) | 9 = 169.
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

nlohmann::ordered_json to_json(const TransportAddr& addr) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::visit([&](const auto& a) {
    using A = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<A, IpAddr>) j["Ip"] = a.text;
    else if constexpr (std::is_same_v<A, RelayAddr>) j["Relay"] = a.url;
    else j["Custom"] = a.value;
  }, addr);
  return j;
}

nlohmann::ordered_json to_json(const EndpointAddr& addr) {
  // ordered_json keeps insertion order, so the text always has "id" before "addrs".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = addr.id.to_hex();
  j["addrs"] = nlohmann::ordered_json::array();
  for (const auto& a : addr.addrs) j["addrs"].push_back(to_json(a));
  return j;
}

std::expected<TransportAddr, std::string> transport_addr_from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object() || j.size() != 1) {
    return std::unexpected("transport address must be an object with one key");
  }
  auto it = j.begin();
  const std::string& key = it.key();
  const auto& value = it.value();
  // Custom is checked before the string test because its value may be any JSON and is kept as it
  // is.
  if (key == "Custom") return CustomAddr{value};
  if (!value.is_string()) return std::unexpected(fmt::format("transport address `{}` must be a string", key));
  if (key == "Ip") return IpAddr{value.get<std::string>()};
  if (key == "Relay") return RelayAddr{value.get<std::string>()};
  return std::unexpected(fmt::format("unknown transport address kind `{}`", key));
}

std::expected<EndpointAddr, std::string> endpoint_addr_from_json(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::unexpected("endpoint address must be an object");
  // Only id and addrs are looked up, so other keys are ignored.
  auto id_it = j.find("id");
  if (id_it == j.end()) return std::unexpected("missing field `id`");
  if (!id_it->is_string()) return std::unexpected("field `id` must be a string");
  auto id = EndpointId::from_hex(id_it->get<std::string>());
  if (!id) return std::unexpected("field `id` must be 64 hex digits");
  auto addrs_it = j.find("addrs");
  if (addrs_it == j.end()) return std::unexpected("missing field `addrs`");
  if (!addrs_it->is_array()) return std::unexpected("field `addrs` must be an array");
  EndpointAddr out{*id, {}};
  // One bad transport address fails the whole record, and its error text is passed up as it is.
  for (const auto& a : *addrs_it) {
    auto t = transport_addr_from_json(a);
    if (!t) return std::unexpected(t.error());
    out.addrs.push_back(std::move(*t));
  }
  return out;
}

}  // namespace qel::quic
