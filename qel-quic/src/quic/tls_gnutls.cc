#include "quic/tls_gnutls.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "proto/error.h"

namespace qel::quic::detail {

namespace {

// TLS 1.3 only, the QUIC AEADs (never CCM_8), Ed25519 signatures and raw
// public keys: the key is the identity, so there is no certificate to carry.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(const char* what, int rv) { return fmt::format("{}: {}", what, gnutls_strerror(rv)); }

TlsLink* link_of(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return static_cast<TlsLink*>(ref->user_data);
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsLink*>(ref->user_data)->conn; }

// Reads the peer's single raw public key. GnuTLS has already checked the
// peer's CertificateVerify against this same key, so a key that passes here
// is one the peer holds.
int verify_peer(gnutls_session_t s) {
  TlsLink* link = link_of(s);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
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
  if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        key.emplace();
        std::memcpy(key->data(), x.data, 32);
      }
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  if (!key) {
    link->failure = "peer key is not an Ed25519 key";
    return -1;
  }
  if (link->expected && *link->expected != *key) {
    link->failure = fmt::format("peer id mismatch: expected {}, got {}", EndpointId{*link->expected}.to_hex(),
                                EndpointId{*key}.to_hex());
    return -1;
  }
  link->peer = key;
  return 0;
}

// GNUTLS_ALPN_MANDATORY alone lets a ClientHello without any ALPN through.
int require_alpn(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) < 0 || proto.size == 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  ~TlsCredentials() {
    if (priority) gnutls_priority_deinit(priority);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

void TlsCredentialsDeleter::operator()(TlsCredentials* c) const { delete c; }

void crypto_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) fatal("libsodium failed to initialise");
  });
}

std::expected<TlsCredentialsPtr, std::string> make_tls_credentials(const KeyBytes& seed,
                                                                   const KeyBytes& own_public,
                                                                   const KeyBytes& claimed) {
  TlsCredentialsPtr c(new TlsCredentials);
  int rv = gnutls_certificate_allocate_credentials(&c->cred);
  if (rv < 0) return std::unexpected(gnutls_text("credentials", rv));
  const bool impostor = claimed != own_public;
  if (impostor) gnutls_certificate_set_flags(c->cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);

  gnutls_privkey_t priv = nullptr;
  if ((rv = gnutls_privkey_init(&priv)) < 0) return std::unexpected(gnutls_text("private key", rv));
  // The public half must be passed explicitly: a null one crashes this
  // GnuTLS version, and a mismatched one is not caught here.
  gnutls_datum_t x{const_cast<unsigned char*>(claimed.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  if ((rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k)) < 0) {
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_text("private key import", rv));
  }
  gnutls_pubkey_t pub = nullptr;
  if ((rv = gnutls_pubkey_init(&pub)) < 0 || (rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0)) < 0) {
    if (pub) gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_text("public key", rv));
  }
  gnutls_pcert_st pcert{};
  if ((rv = gnutls_pcert_import_rawpk(&pcert, pub, 0)) < 0) {  // takes `pub`
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_text("raw public key", rv));
  }
  // Takes ownership of the key and of the pcert's contents.
  if ((rv = gnutls_certificate_set_key(c->cred, nullptr, 0, &pcert, 1, priv)) < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return std::unexpected(gnutls_text("set key", rv));
  }
  if ((rv = gnutls_priority_init2(&c->priority, kPriority, nullptr, 0)) < 0) {
    return std::unexpected(gnutls_text("priority", rv));
  }
  return c;
}

std::expected<TlsSession, std::string> new_tls_session(TlsCredentials& creds, bool server,
                                                       const std::vector<std::string>& alpns,
                                                       TlsLink* link) {
  gnutls_session_t s = nullptr;
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA |
                   GNUTLS_NO_TICKETS | GNUTLS_ENABLE_RAWPK;
  int rv = gnutls_init(&s, flags);
  if (rv < 0) return std::unexpected(gnutls_text("session", rv));
  auto fail = [&](std::string text) {
    gnutls_deinit(s);
    return std::unexpected(std::move(text));
  };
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
  gnutls_session_set_ptr(s, &link->ref);
  gnutls_session_set_verify_function(s, verify_peer);

  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    if (a.empty()) continue;  // an empty ALPN means offering none
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  if (server) {
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  } else if (protos.size() > 1) {
    protos.resize(1);
  }
  if (!protos.empty()) {
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rv < 0) return fail(gnutls_text("ALPN", rv));
  }
  return TlsSession(s);
}

void delete_tls_session(TlsSession s) {
  if (s) gnutls_deinit(static_cast<gnutls_session_t>(s));
}

std::string tls_selected_alpn(TlsSession s) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(static_cast<gnutls_session_t>(s), &proto) < 0) return "";
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::string tls_alert_name(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? name : fmt::format("alert {}", alert);
}

}  // namespace qel::quic::detail
