// Endpoint ids and endpoint addresses, with the JSON form peers and stores
// exchange: {"id": "<64 lowercase hex>", "addrs": [{"Ip": "host:port"},
// {"Relay": "<url>"}, {"Custom": <any JSON>}]}. Other keys are ignored on
// reading; every transport address is carried unchanged, only "Ip" ones are
// dialled.
// Owns: the id and address types and their text/JSON forms. Does not own:
// finding addresses (quic/lookup.h) or connecting (quic/endpoint.h).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::quic {

// 32 raw bytes of an Ed25519 key: a public key, or the seed of a secret key.
using KeyBytes = std::array<std::uint8_t, 32>;

// An endpoint id: the endpoint's Ed25519 public key.
struct EndpointId {
  KeyBytes bytes{};

  [[nodiscard]] std::string to_hex() const;  // 64 lowercase hex digits
  // Accepts exactly 64 hex digits (either case).
  [[nodiscard]] static std::optional<EndpointId> from_hex(std::string_view hex);

  auto operator<=>(const EndpointId&) const = default;
};

struct IpAddr {
  std::string text;  // "127.0.0.1:4433", "[::1]:4433"
  bool operator==(const IpAddr&) const = default;
};
struct RelayAddr {
  std::string url;
  bool operator==(const RelayAddr&) const = default;
};
struct CustomAddr {
  nlohmann::ordered_json value;
  bool operator==(const CustomAddr&) const = default;
};
using TransportAddr = std::variant<IpAddr, RelayAddr, CustomAddr>;

struct EndpointAddr {
  EndpointId id;
  std::vector<TransportAddr> addrs;  // may be empty: then the id alone is looked up
  bool operator==(const EndpointAddr&) const = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const TransportAddr& addr);
[[nodiscard]] nlohmann::ordered_json to_json(const EndpointAddr& addr);
// The error text names what is wrong ("missing field `id`", ...).
[[nodiscard]] std::expected<TransportAddr, std::string> transport_addr_from_json(
    const nlohmann::ordered_json& j);
[[nodiscard]] std::expected<EndpointAddr, std::string> endpoint_addr_from_json(
    const nlohmann::ordered_json& j);

}  // namespace qel::quic
