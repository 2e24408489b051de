#include "daemon/b64.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>

#include "proto/error.h"

namespace qel::b64 {
namespace {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium cannot be initialised");
}

// The 6-bit value of a symbol of the standard alphabet, or -1.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string bad_symbol(unsigned char c, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", c, offset);
}

}  // namespace

std::string encode(std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  ensure_sodium();
  const std::size_t with_nul =
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(with_nul, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// The input is cut into leading quads and a final group of 1 to 4 characters
// (the last 4 when the length is a multiple of 4); faults are reported in
// that order, the first one found.
std::string refusal(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (rem == 1 && at(n - 1) != '=' && symbol_value(at(n - 1)) < 0)
    return bad_symbol(at(n - 1), n - 1);
  const std::size_t lead = n - (rem == 0 ? std::min<std::size_t>(n, 4) : rem);
  for (std::size_t i = 0; i < lead; ++i) {
    if (symbol_value(at(i)) < 0) return bad_symbol(at(i), i);
  }
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::uint32_t bits = 0;
  unsigned char last = 0;
  for (std::size_t k = 0; lead + k < n; ++k) {
    const unsigned char c = at(lead + k);
    if (c == '=') {
      if (k < 2) return bad_symbol(c, lead + k);
      if (pads++ == 0) first_pad = lead + k;
      continue;
    }
    if (pads > 0) return bad_symbol('=', first_pad);
    const int v = symbol_value(c);
    if (v < 0) return bad_symbol(c, lead + k);
    bits |= static_cast<std::uint32_t>(v) << (26 - 6 * symbols);
    last = c;
    ++symbols;
  }
  if (n > 0 && symbols < 2) return fmt::format("Invalid input length: {}", lead + symbols);
  if ((symbols + pads) % 4 != 0) return "Invalid padding";
  const std::size_t whole_bytes = symbols * 6 / 8;
  const std::uint32_t unused = whole_bytes >= 4 ? 0 : ~std::uint32_t{0} >> (whole_bytes * 8);
  if (n > 0 && (bits & unused) != 0) {
    return fmt::format("Invalid last symbol {}, offset {}.", last, lead + symbols - 1);
  }
  return {};
}

std::expected<Bytes, std::string> decode(std::string_view text) {
  if (text.empty()) return Bytes{};
  // The library takes every byte of 0x80 and above for "/": refuse them here.
  for (unsigned char c : text) {
    if (c >= 0x80) return std::unexpected(refusal(text));
  }
  ensure_sodium();
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    std::string why = refusal(text);
    return std::unexpected(why.empty() ? std::string("Invalid padding") : std::move(why));
  }
  out.resize(len);
  return out;
}

}  // namespace qel::b64
