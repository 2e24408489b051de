// Where an endpoint keeps its secret and what signs its TLS handshakes. The
// endpoint copies its seed once, into memory from a SecretMemory, and signs
// with it through libsodium; the TLS library never holds the seed. The copy
// is wiped before that memory is given back, when the endpoint is dropped.
// Owns: the signer and secret-memory interfaces and the seed signer. Does not
// own: the TLS glue that calls the signer (quic/tls_gnutls.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quic/addr.h"

namespace qel::quic {

inline constexpr std::size_t SIGNATURE_LEN = 64;  // bytes, Ed25519

// Memory for secrets. The default takes libsodium's guarded allocations
// (locked, fenced by guard pages); tests give their own to see it wiped.
class SecretMemory {
 public:
  virtual ~SecretMemory() = default;
  // nullptr when none is left.
  [[nodiscard]] virtual std::uint8_t* allocate(std::size_t n) = 0;
  // `p` has been wiped by its user already.
  virtual void release(std::uint8_t* p, std::size_t n) = 0;
};

// libsodium's guarded memory.
[[nodiscard]] std::shared_ptr<SecretMemory> guarded_memory();

// Signs handshakes: the Ed25519 key presented to peers, and signatures.
// Called only on the endpoint's thread.
class HandshakeSigner {
 public:
  virtual ~HandshakeSigner() = default;
  [[nodiscard]] virtual const KeyBytes& public_key() const = 0;
  // False when it cannot sign; the handshake then fails.
  [[nodiscard]] virtual bool sign(std::span<const std::uint8_t> message,
                                  std::span<std::uint8_t, SIGNATURE_LEN> signature) const = 0;
};

// Signs with `seed`, kept in `memory` and wiped when the signer is dropped.
// It presents `claimed` in place of the seed's own key when given (tests of
// a peer that claims a key it does not hold). nullptr when `memory` is out.
[[nodiscard]] std::shared_ptr<HandshakeSigner> seed_signer(const KeyBytes& seed,
                                                          std::shared_ptr<SecretMemory> memory,
                                                          std::optional<KeyBytes> claimed = std::nullopt);

}  // namespace qel::quic
