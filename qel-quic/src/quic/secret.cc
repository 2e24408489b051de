/*
 * Supplies libsodium's guarded allocator and a signer whose Ed25519 secret key lives only in
 * memory from a SecretMemory. seed_signer allocates that memory, derives the key pair from the
 * seed into it, and can present a claimed public key in place of the derived one. The signer signs
 * through libsodium with the stored key, and its destructor wipes the memory before handing it
 * back.
 */
#include "quic/secret.h"

#include <sodium.h>

#include <cstring>

#include "proto/sodium.h"

namespace qel::quic {

namespace {

class GuardedMemory final : public SecretMemory {
 public:
  // sodium_malloc returns null when it cannot allocate, which meets the contract that allocate
  // returns nullptr when none is left.
  std::uint8_t* allocate(std::size_t n) override { return static_cast<std::uint8_t*>(sodium_malloc(n)); }
  void release(std::uint8_t* p, std::size_t) override { sodium_free(p); }
};

// libsodium's secret key is the seed followed by the public key.
class SeedSigner final : public HandshakeSigner {
 public:
  SeedSigner(std::shared_ptr<SecretMemory> memory, std::uint8_t* sk) : memory_(std::move(memory)), sk_(sk) {}
  // Zeroes the key first, because release expects memory its user has already wiped.
  ~SeedSigner() override {
    sodium_memzero(sk_, crypto_sign_ed25519_SECRETKEYBYTES);
    memory_->release(sk_, crypto_sign_ed25519_SECRETKEYBYTES);
  }
  SeedSigner(const SeedSigner&) = delete;
  SeedSigner& operator=(const SeedSigner&) = delete;

  const KeyBytes& public_key() const override { return presented_; }
  bool sign(std::span<const std::uint8_t> message, std::span<std::uint8_t, SIGNATURE_LEN> signature) const override {
    return crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(), sk_) == 0;
  }

  // Public so that seed_signer can write the derived or claimed key into it directly.
  KeyBytes presented_{};

 private:
  std::shared_ptr<SecretMemory> memory_;
  std::uint8_t* sk_;
};

}  // namespace

std::shared_ptr<SecretMemory> guarded_memory() { return std::make_shared<GuardedMemory>(); }

std::shared_ptr<HandshakeSigner> seed_signer(const KeyBytes& seed, std::shared_ptr<SecretMemory> memory,
                                             std::optional<KeyBytes> claimed) {
  // libsodium must be initialised before the key derivation below.
  sodium::ensure_ready();
  std::uint8_t* sk = memory->allocate(crypto_sign_ed25519_SECRETKEYBYTES);
  if (!sk) return nullptr;
  // Built before the derivation so that if derivation fails, the signer's destructor still wipes
  // and releases `sk`.
  auto signer = std::make_shared<SeedSigner>(std::move(memory), sk);
  if (crypto_sign_ed25519_seed_keypair(signer->presented_.data(), sk, seed.data()) != 0) return nullptr;
  // Only the presented key changes; `sk` still signs with the seed's own key, so the peer's check
  // of the signature against the claimed key fails.
  if (claimed) signer->presented_ = *claimed;
  return signer;
}

}  // namespace qel::quic
