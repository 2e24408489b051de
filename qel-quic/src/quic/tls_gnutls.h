// Internal to the QUIC backend: TLS 1.3 with raw Ed25519 public keys over
// GnuTLS, for the ngtcp2 connection code. Included only by *_ngtcp2.cc and
// *_gnutls.cc files.
// Owns: credentials, sessions, the peer-key check and ALPN refusal. Does not
// own: packets or streams.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/addr.h"
#include "quic/secret.h"

namespace qel::quic::detail {

// The endpoint's certificate key and the cached priority settings.
struct TlsCredentials;
struct TlsCredentialsDeleter {
  void operator()(TlsCredentials* c) const;
};
using TlsCredentialsPtr = std::unique_ptr<TlsCredentials, TlsCredentialsDeleter>;

// Handshakes are signed by `signer`, presenting its public key. GnuTLS
// checks that the two match by a test signature, unless `check_match` is
// off (tests of peers that present a key they cannot prove). With
// `key_log`, every TLS secret is appended there in the NSS key-log format
// (debugging only); without, none is written anywhere.
[[nodiscard]] std::expected<TlsCredentialsPtr, std::string> make_tls_credentials(
    std::shared_ptr<const HandshakeSigner> signer, bool check_match,
    const std::optional<std::filesystem::path>& key_log);

// Per-connection link between the TLS session and the connection; the
// session's user pointer is &ref, and ref.user_data is this link.
struct TlsLink {
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  std::optional<KeyBytes> expected;  // client side: the id being dialled
  std::optional<KeyBytes> peer;      // the key the peer proved, once checked
  std::string failure;               // why the peer's key was refused
  std::FILE* key_log = nullptr;      // the credentials' debug key log, if any
};

// An opaque gnutls_session_t.
using TlsSession = void*;

// A session configured for QUIC: the client offers exactly alpns[0]; the
// server accepts any of `alpns` and refuses a missing or unknown ALPN.
[[nodiscard]] std::expected<TlsSession, std::string> new_tls_session(
    TlsCredentials& creds, bool server, const std::vector<std::string>& alpns, TlsLink* link);
void delete_tls_session(TlsSession s);
[[nodiscard]] std::string tls_selected_alpn(TlsSession s);
[[nodiscard]] std::string tls_alert_name(std::uint8_t alert);

// Why `key` may not stand for a peer, or nullopt when it may: it must decode
// as an Ed25519 point (RFC 8032) and not be of small order, whose
// signatures anyone can forge.
[[nodiscard]] std::optional<std::string> refuse_peer_key(const KeyBytes& key);

}  // namespace qel::quic::detail
