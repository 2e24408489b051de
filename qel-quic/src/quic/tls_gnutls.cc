/*
 * Configures GnuTLS for ngtcp2 with raw Ed25519 public keys and no certificates.
 * make_tls_credentials wraps the signer's public key as a raw-key pcert, and wraps the signer
 * itself as an external GnuTLS private key whose callbacks call sign(). It also holds the priority
 * settings and an optional key-log file. new_tls_session makes one session per connection and sets
 * the session's user pointer to TlsLink::ref, which lets the callbacks reach the link. During the
 * handshake verify_peer stores either the peer's key or a failure text in that link. The session
 * uses creds.cred and the link copies creds.key_log, and ~TlsCredentials frees both, so the
 * credentials must outlive every session made from them.
 */
#include "quic/tls_gnutls.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/fs.h"
#include "proto/error.h"
#include "proto/identity.h"
#include "proto/sodium.h"

namespace qel::quic::detail {

namespace {

// TLS 1.3 only, the QUIC AEADs (never CCM_8), Ed25519 signatures and raw
// public keys: the key is the identity, so there is no certificate to carry.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

// Joins the caller's label to GnuTLS's text for the error code.
std::string gnutls_text(const char* what, int rv) { return fmt::format("{}: {}", what, gnutls_strerror(rv)); }

TlsLink* link_of(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  // The session pointer is &link->ref (set in new_tls_session), and ref.user_data points back to
  // the link.
  return static_cast<TlsLink*>(ref->user_data);
}

// ngtcp2 calls this through ref.get_conn to find the connection that owns a session.
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsLink*>(ref->user_data)->conn; }

// Reads the peer's single raw public key. GnuTLS has already checked the
// peer's CertificateVerify against this same key, so a key that passes here
// is one the peer holds.
int verify_peer(gnutls_session_t s) {
  TlsLink* link = link_of(s);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  // Exactly one key is required; a missing key or a chain is refused.
  if (!certs || n != 1) {
    link->failure = "peer presented no key";
    return -1;
  }
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    link->failure = "peer key is not a raw public key";
    return -1;
  }
  gnutls_pubkey_t pk = nullptr;
  if (gnutls_pubkey_init(&pk) < 0) {
    link->failure = "out of memory";
    return -1;
  }
  std::optional<KeyBytes> key;
  // A raw public key arrives as a DER SubjectPublicKeyInfo, which is why it is imported as X.509
  // DER.
  if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    // NO_LZ exports the point without a leading zero byte, so an Ed25519 key comes out as exactly
    // 32 bytes in `x`.
    if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        key.emplace();
        std::memcpy(key->data(), x.data, 32);
      }
      // The export allocates both buffers, so both are freed here, whichever curve was found.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  if (!key) {
    link->failure = "peer key is not an Ed25519 key";
    return -1;
  }
  // Even a key that the peer proved it holds is refused when it is not a valid point or has small
  // order.
  if (auto why = refuse_peer_key(*key)) {
    link->failure = *why;
    return -1;
  }
  // Only a client dialling a known id sets `expected`; a server accepts any valid key here.
  if (link->expected && *link->expected != *key) {
    link->failure = fmt::format("peer id mismatch: expected {}, got {}", EndpointId{*link->expected}.to_hex(),
                                EndpointId{*key}.to_hex());
    return -1;
  }
  // Stored only after every check has passed, so `peer` is never a refused key.
  link->peer = key;
  return 0;
}

// The endpoint's signer behind a GnuTLS private key: the seed stays with
// the signer. The key owns one reference to it.
using SignerRef = std::shared_ptr<const HandshakeSigner>;

int signer_sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned,
                     const gnutls_datum_t* data, gnutls_datum_t* signature) {
  // Only Ed25519 is offered by the priority string, so any other algorithm is an error.
  if (algo != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  // Allocated with gnutls_malloc because GnuTLS takes ownership of the signature buffer and frees
  // it.
  auto* out = static_cast<unsigned char*>(gnutls_malloc(SIGNATURE_LEN));
  if (!out) return GNUTLS_E_MEMORY_ERROR;
  // userdata is the heap SignerRef that make_tls_credentials passed to the key import.
  const auto& signer = *static_cast<SignerRef*>(userdata);
  if (!signer->sign({data->data, data->size}, std::span<std::uint8_t, SIGNATURE_LEN>(out, SIGNATURE_LEN))) {
    gnutls_free(out);
    return GNUTLS_E_PK_SIGN_FAILED;
  }
  signature->data = out;
  signature->size = SIGNATURE_LEN;
  return 0;
}

int signer_sign_hash(gnutls_privkey_t, gnutls_sign_algorithm_t, void*, unsigned, const gnutls_datum_t*,
                     gnutls_datum_t*) {
  // GnuTLS gets an error if it ever asks to sign a prehashed digest.
  return GNUTLS_E_UNIMPLEMENTED_FEATURE;  // Ed25519 signs whole messages
}

// Runs when the private key is deinitialised (AUTO_RELEASE), which drops this key's reference to
// the signer.
void signer_deinit(gnutls_privkey_t, void* userdata) { delete static_cast<SignerRef*>(userdata); }

int signer_info(gnutls_privkey_t, unsigned flags, void*) {
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
  // 1 only when the queried signature algorithm is Ed25519; any other is reported as unsupported.
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
  // Any other info query is answered as an unknown algorithm.
  return GNUTLS_E_UNKNOWN_PK_ALGORITHM;
}

// GnuTLS would otherwise write every secret to the file SSLKEYLOGFILE names
// on its own; a session only ever logs to the endpoint's debug key log.
int key_log_line(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
  // Returns 0 without writing when the credentials have no key log.
  std::FILE* out = link_of(s)->key_log;
  if (!out) return 0;
  gnutls_datum_t client{};
  gnutls_datum_t server{};
  // The NSS format keys each line by the hex of the client random: "<label> <client random>
  // <secret>".
  gnutls_session_get_random(s, &client, &server);
  auto line = fmt::format("{} {} {}\n", label, identity::hex_lower(std::span<const std::uint8_t>(client.data, client.size)),
                          identity::hex_lower(std::span<const std::uint8_t>(secret->data, secret->size)));
  std::fwrite(line.data(), 1, line.size(), out);
  // Flushed per line, so each secret is in the file as soon as it is logged.
  std::fflush(out);
  return 0;
}

// GNUTLS_ALPN_MANDATORY alone lets a ClientHello without any ALPN through.
int require_alpn(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t proto{};
  // Runs after the ClientHello has been processed; with no selected protocol, the returned error
  // ends the handshake.
  if (gnutls_alpn_get_selected_protocol(s, &proto) < 0 || proto.size == 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

// Owns the three handles; the destructor frees only those that were set, so a partly built
// instance is torn down correctly.
struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::FILE* key_log = nullptr;
  ~TlsCredentials() {
    if (priority) gnutls_priority_deinit(priority);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (key_log) std::fclose(key_log);
  }
};

// Defined here because TlsCredentials is complete only in this file.
void TlsCredentialsDeleter::operator()(TlsCredentials* c) const { delete c; }

std::optional<std::string> refuse_peer_key(const KeyBytes& key) {
  sodium::ensure_ready();
  // First rejects bytes that do not decode as an Ed25519 point.
  if (!identity::public_key_from_bytes(key)) {
    return fmt::format("peer key {} is not a valid Ed25519 key", EndpointId{key}.to_hex());
  }
  // Small order: 8 * P is the neutral element.
  KeyBytes p = key;
  // Three doublings take P to 2P, 4P, then 8P; an addition fails on an invalid point.
  for (int i = 0; i < 3; ++i) {
    if (crypto_core_ed25519_add(p.data(), p.data(), p.data()) != 0) {
      return fmt::format("peer key {} is not a valid Ed25519 key", EndpointId{key}.to_hex());
    }
  }
  // The encoding of the neutral point is y = 1, x = 0: byte 0 is 1 and all others are 0. For
  // example, a point of order 4 reaches it after three doublings and is refused.
  constexpr KeyBytes kNeutral{1};
  if (p == kNeutral) return fmt::format("peer key {} has small order", EndpointId{key}.to_hex());
  return std::nullopt;
}

std::expected<TlsCredentialsPtr, std::string> make_tls_credentials(std::shared_ptr<const HandshakeSigner> signer,
                                                                   bool check_match,
                                                                   const std::optional<std::filesystem::path>& key_log) {
  // Allocated first so that every early return frees, through the deleter, whatever has been set
  // up so far.
  TlsCredentialsPtr c(new TlsCredentials);
  if (key_log) {
    auto opened = platform::fs::open_private_append(*key_log);
    if (!opened) return std::unexpected(fmt::format("key log {}: {}", key_log->string(), opened.error().text));
    c->key_log = *opened;
  }
  int rv = gnutls_certificate_allocate_credentials(&c->cred);
  if (rv < 0) return std::unexpected(gnutls_text("credentials", rv));
  // Without the match check, GnuTLS accepts a presented key that the signer cannot sign for, as
  // with a claimed key.
  if (!check_match) gnutls_certificate_set_flags(c->cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);

  // The signer's 32-byte public key is imported as the Ed25519 point; an Ed25519 key has no y
  // coordinate.
  gnutls_datum_t x{const_cast<unsigned char*>(signer->public_key().data()), 32};
  gnutls_pubkey_t pub = nullptr;
  if ((rv = gnutls_pubkey_init(&pub)) < 0 ||
      (rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr)) < 0) {
    if (pub) gnutls_pubkey_deinit(pub);
    return std::unexpected(gnutls_text("public key", rv));
  }
  gnutls_pcert_st pcert{};
  if ((rv = gnutls_pcert_import_rawpk(&pcert, pub, 0)) < 0) {  // takes `pub`
    return std::unexpected(gnutls_text("raw public key", rv));
  }
  gnutls_privkey_t priv = nullptr;
  if ((rv = gnutls_privkey_init(&priv)) < 0) {
    gnutls_pcert_deinit(&pcert);
    return std::unexpected(gnutls_text("private key", rv));
  }
  // A heap copy of the shared_ptr keeps the signer alive for as long as GnuTLS holds the private
  // key.
  auto* ref = new SignerRef(std::move(signer));
  // From here the key owns `ref` and frees it through signer_deinit.
  if ((rv = gnutls_privkey_import_ext4(priv, ref, signer_sign_data, signer_sign_hash, nullptr, signer_deinit,
                                       signer_info, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE)) < 0) {
    // The import failed, so the key never took `ref`, and it is deleted here.
    delete ref;
    gnutls_privkey_deinit(priv);
    gnutls_pcert_deinit(&pcert);
    return std::unexpected(gnutls_text("private key import", rv));
  }
  // Takes ownership of the key and of the pcert's contents.
  if ((rv = gnutls_certificate_set_key(c->cred, nullptr, 0, &pcert, 1, priv)) < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_text("set key", rv));
  }
  // Parsed once here and shared by every session made from these credentials.
  if ((rv = gnutls_priority_init2(&c->priority, kPriority, nullptr, 0)) < 0) {
    return std::unexpected(gnutls_text("priority", rv));
  }
  return c;
}

std::expected<TlsSession, std::string> new_tls_session(TlsCredentials& creds, bool server,
                                                       const std::vector<std::string>& alpns,
                                                       TlsLink* link) {
  gnutls_session_t s = nullptr;
  // QUIC carries no EndOfEarlyData message, and with tickets turned off a session is never
  // resumed.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA |
                   GNUTLS_NO_TICKETS | GNUTLS_ENABLE_RAWPK;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return std::unexpected(gnutls_text("session", rv));
  // After gnutls_init succeeds, each later failure frees the session before returning the error.
  auto fail = [&](std::string text) {
    gnutls_deinit(s);
    return std::unexpected(std::move(text));
  };
  // Installs ngtcp2's QUIC-specific TLS callbacks for the chosen side.
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(s)
              : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0) {
    return fail("QUIC TLS configuration failed");
  }
  if ((rv = gnutls_priority_set(s, creds.priority)) < 0) return fail(gnutls_text("priority", rv));
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds.cred)) < 0) {
    return fail(gnutls_text("credentials", rv));
  }
  link->ref.get_conn = conn_of_ref;
  link->ref.user_data = link;
  link->key_log = creds.key_log;
  // ngtcp2's crypto helpers expect the session pointer to be a conn_ref; link_of relies on the
  // same layout.
  gnutls_session_set_ptr(s, &link->ref);
  gnutls_session_set_verify_function(s, verify_peer);
  gnutls_session_set_keylog_function(s, key_log_line);

  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    if (a.empty()) continue;  // an empty ALPN means offering none
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  if (server) {
    // The server also demands the client's raw key, so verify_peer runs on both sides.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  } else if (protos.size() > 1) {
    protos.resize(1);
  }
  if (!protos.empty()) {
    // MANDATORY fails the handshake when the two sides share no protocol; require_alpn covers the
    // case where the client offered none.
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rv < 0) return fail(gnutls_text("ALPN", rv));
  }
  // The caller owns the session and frees it with delete_tls_session.
  return TlsSession(s);
}

void delete_tls_session(TlsSession s) {
  // A null session is ignored.
  if (s) gnutls_deinit(static_cast<gnutls_session_t>(s));
}

std::string tls_selected_alpn(TlsSession s) {
  gnutls_datum_t proto{};
  // Returns an empty string when no protocol was negotiated.
  if (gnutls_alpn_get_selected_protocol(static_cast<gnutls_session_t>(s), &proto) < 0) return "";
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::string tls_alert_name(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // An alert code GnuTLS has no name for is shown by its number.
  return name ? name : fmt::format("alert {}", alert);
}

}  // namespace qel::quic::detail
