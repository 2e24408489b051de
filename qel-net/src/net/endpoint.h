// The network code's one door to the QUIC endpoint for connecting and for
// identities and addresses: connect with an ALPN or the mesh ALPN, the
// endpoint's own id and address, a connection's remote address, a second
// handle to an endpoint, and NetError, the error of connecting. Also the one
// place where a network id becomes an identity key, and where the same-host
// directory gets its folder and its writer (the store's atomic write).
// Owns: that vocabulary. Does not own: the endpoint itself (quic/endpoint.h)
// or binding it (whoever builds the network host).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "proto/error.h"
#include "proto/identity.h"
#include "quic/endpoint.h"

namespace qel {

// The error of connecting (and of binding, where the host is built).
class NetError {
 public:
  enum class Kind { Bind, Connect };

  [[nodiscard]] static NetError bind(std::string detail) { return NetError(Kind::Bind, std::move(detail)); }
  [[nodiscard]] static NetError connect(std::string detail) { return NetError(Kind::Connect, std::move(detail)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "endpoint bind failed: {}" or "connect failed: {}".
  [[nodiscard]] std::string text() const;
  // As the network host reports it: kind Other with the same text.
  [[nodiscard]] IoError to_io_error() const { return IoError(ErrorKind::Other, text()); }

  bool operator==(const NetError&) const = default;

 private:
  NetError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

namespace endpoint {

// Offered on every connection the network host dials to another broker.
inline constexpr std::string_view MESH_ALPN = "qel-core/net/0";

// The same-host directory of endpoint addresses: in the data folder
// (perch::home_dir()), or in the given one.
[[nodiscard]] std::filesystem::path endpoints_dir();
[[nodiscard]] std::filesystem::path endpoints_dir(const std::filesystem::path& data_folder);
// EndpointConfig::directory for that folder; files are written by atomic::write.
[[nodiscard]] quic::DirectoryConfig same_host_directory();
[[nodiscard]] quic::DirectoryConfig same_host_directory(const std::filesystem::path& data_folder);

// Connects offering exactly `alpn`; a failure is NetError::Connect with the
// library's words. No time bound here: callers bound it themselves.
[[nodiscard]] quic::Task<std::expected<quic::Connection, NetError>> connect(const quic::Endpoint& ep,
                                                                           quic::EndpointAddr addr,
                                                                           std::span<const std::uint8_t> alpn);
[[nodiscard]] quic::Task<std::expected<quic::Connection, NetError>> connect_net(const quic::Endpoint& ep,
                                                                               quic::EndpointAddr addr);

// An endpoint id as a key. Ids are proven Ed25519 keys, so a failure is a
// broken invariant (fatal).
[[nodiscard]] identity::PublicKey key_of(const quic::EndpointId& id);
// The endpoint's id as its Ed25519 public key.
[[nodiscard]] identity::PublicKey public_key(const quic::Endpoint& ep);
// The id as 64 lowercase hex digits.
[[nodiscard]] std::string id_hex(const quic::Endpoint& ep);
// Its own address: id and current transport addresses.
[[nodiscard]] quic::EndpointAddr local_addr(const quic::Endpoint& ep);
// The remote id and the transport address of every open path, in order.
[[nodiscard]] quic::EndpointAddr remote_addr(const quic::Connection& conn);
// Another handle to the same endpoint.
[[nodiscard]] quic::Endpoint clone_handle(const quic::Endpoint& ep);

}  // namespace endpoint
}  // namespace qel
