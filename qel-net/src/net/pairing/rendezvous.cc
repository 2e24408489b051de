/*
 * Derives rendezvous digests by hashing, with SHA-256, the fixed label, the subnet name's length
 * as a 4-byte big-endian number, the name's bytes and the window as an 8-byte big-endian number.
 * windows returns the digests for a window and its two neighbours. fatal is called if the name is
 * too long for the length prefix.
 */
#include "net/pairing/rendezvous.h"

#include <sodium.h>

#include "proto/error.h"

namespace qel::pairing::rendezvous {

namespace {

// Most significant byte first, keeping only the low N bytes: big_endian<4>(5) is {0, 0, 0, 5}.
template <std::size_t N>
std::array<std::uint8_t, N> big_endian(std::uint64_t v) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

Digest digest(std::string_view subnet, std::uint64_t window) {
  // A name longer than a u32 can count would make the length prefix lie.
  if (subnet.size() > UINT32_MAX) fatal("rendezvous: subnet name longer than 4 GiB");
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(RENDEZVOUS_LABEL.data()),
                            RENDEZVOUS_LABEL.size());
  // The length prefix stops name and window bytes from running together: "a\0" and "a" hash
  // differently.
  const auto len = big_endian<4>(subnet.size());
  crypto_hash_sha256_update(&st, len.data(), len.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(subnet.data()), subnet.size());
  const auto w = big_endian<8>(window);
  crypto_hash_sha256_update(&st, w.data(), w.size());
  Digest out{};
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

std::array<Digest, 3> windows(std::string_view subnet, std::uint64_t window) {
  // Clamps at 0 so the unsigned subtraction cannot wrap. Window 0 therefore yields digest(0)
  // twice.
  const std::uint64_t before = window == 0 ? 0 : window - 1;
  return {digest(subnet, before), digest(subnet, window), digest(subnet, window + 1)};
}

}  // namespace qel::pairing::rendezvous
