/*
 * Implements NetError's text, the same-host directory settings, the connect wrappers and the
 * conversion from endpoint ids to Ed25519 keys. Both connect forms turn their ALPN into an owned
 * string and pass everything by value to connect_task, which awaits the library's connect and maps
 * a failure to NetError::connect. key_of is the only place an id becomes a key; public_key and
 * id_hex are built on it.
 */
#include "net/endpoint.h"

#include <fmt/format.h>

#include "store/atomic.h"
#include "store/perch.h"

namespace qel {

// Both kinds have a case, so the bare detail at the end is returned only for a kind_ outside the
// enum.
std::string NetError::text() const {
  switch (kind_) {
    case Kind::Bind: return fmt::format("endpoint bind failed: {}", detail_);
    case Kind::Connect: return fmt::format("connect failed: {}", detail_);
  }
  return detail_;
}

namespace endpoint {

namespace {

// Takes everything by value: the task runs when it is awaited.
quic::Task<std::expected<quic::Connection, NetError>> connect_task(quic::Endpoint ep, quic::EndpointAddr addr,
                                                                   std::string alpn) {
  auto conn = co_await ep.connect(std::move(addr), std::move(alpn));
  // The library's error text becomes the detail, so text() reads "connect failed: " followed by
  // the library's words.
  if (!conn) co_return std::unexpected(NetError::connect(conn.error().text));
  co_return std::move(*conn);
}

}  // namespace

std::filesystem::path endpoints_dir() { return endpoints_dir(perch::home_dir()); }

std::filesystem::path endpoints_dir(const std::filesystem::path& data_folder) { return data_folder / "endpoints"; }

quic::DirectoryConfig same_host_directory() { return same_host_directory(perch::home_dir()); }

quic::DirectoryConfig same_host_directory(const std::filesystem::path& data_folder) {
  return quic::DirectoryConfig{endpoints_dir(data_folder),
                               [](const std::filesystem::path& target, std::string_view contents) {
                                 // Every file the directory writes goes through the store's
                                 // atomic::write, and its result is returned unchanged.
                                 return atomic::write(target, contents);
                               }};
}

quic::Task<std::expected<quic::Connection, NetError>> connect(const quic::Endpoint& ep, quic::EndpointAddr addr,
                                                              std::span<const std::uint8_t> alpn) {
  // The span's bytes are copied into a string the task owns, so the caller's buffer need not
  // outlive the returned task.
  return connect_task(ep, std::move(addr), std::string(alpn.begin(), alpn.end()));
}

quic::Task<std::expected<quic::Connection, NetError>> connect_net(const quic::Endpoint& ep,
                                                                  quic::EndpointAddr addr) {
  return connect_task(ep, std::move(addr), std::string(MESH_ALPN));
}

identity::PublicKey key_of(const quic::EndpointId& id) {
  auto key = identity::public_key_from_bytes(id.bytes);
  // fatal gets the id in hex, so the report names the endpoint whose bytes were refused.
  if (!key) fatal(fmt::format("endpoint id {} is not an ed25519 key", id.to_hex()));
  return *key;
}

identity::PublicKey public_key(const quic::Endpoint& ep) { return key_of(ep.id()); }

std::string id_hex(const quic::Endpoint& ep) { return identity::public_key_hex(public_key(ep)); }

quic::EndpointAddr local_addr(const quic::Endpoint& ep) { return ep.addr(); }

quic::EndpointAddr remote_addr(const quic::Connection& conn) {
  // Starts from the remote id with no addresses and appends only the paths not marked closed, in
  // the order paths() gives them; once the connection has closed, the list is empty.
  quic::EndpointAddr out{conn.remote_id(), {}};
  for (auto& p : conn.paths()) {
    if (!p.closed) out.addrs.push_back(std::move(p.addr));
  }
  return out;
}

quic::Endpoint clone_handle(const quic::Endpoint& ep) { return ep; }

}  // namespace endpoint
}  // namespace qel
