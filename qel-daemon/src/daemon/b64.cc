#include "daemon/b64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace qel::b64 {
namespace {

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

// Table-driven rather than libsodium's constant-time codec: these are
// terminal output and stream bytes, not secrets, and the constant-time form
// costs about twenty times as much per byte on the output path.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kSymbolValues = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::string encode(std::span<const std::byte> bytes) {
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (const std::size_t rest = n - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::string encode(std::string_view bytes) { return encode(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

// The input is cut into leading quads and a final group of 1 to 4 characters
// (the last 4 when the length is a multiple of 4); faults are reported in
// that order, the first one found.
std::string refusal(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (rem == 1 && at(n - 1) != '=' && symbol_value(at(n - 1)) < 0) return bad_symbol(at(n - 1), n - 1);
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

namespace {

// The bytes of canonical padded base64, or nothing for any other text.
std::optional<Bytes> decode_canonical(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pads = 0;
  if (n > 0 && in[n - 1] == '=') pads = in[n - 2] == '=' ? 2 : 1;
  Bytes out(n / 4 * 3 - pads);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const std::size_t full = pads > 0 ? n - 4 : n;  // quads without padding
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    const int a = kSymbolValues[in[i]], b = kSymbolValues[in[i + 1]];
    const int c = kSymbolValues[in[i + 2]], d = kSymbolValues[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) |
                            std::uint32_t(d);
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if (pads > 0) {
    const std::size_t i = n - 4;
    const int a = kSymbolValues[in[i]], b = kSymbolValues[in[i + 1]];
    const int c = pads == 1 ? kSymbolValues[in[i + 2]] : 0;
    if ((a | b | c) < 0) return std::nullopt;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    // The bits below the last byte must be zero.
    if ((v & (pads == 2 ? 0xFFFFu : 0xFFu)) != 0) return std::nullopt;
    o[0] = static_cast<unsigned char>(v >> 16);
    if (pads == 1) o[1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

}  // namespace

std::expected<Bytes, std::string> decode(std::string_view text) {
  if (auto bytes = decode_canonical(text)) return std::move(*bytes);
  std::string why = refusal(text);
  return std::unexpected(why.empty() ? std::string("Invalid padding") : std::move(why));
}

}  // namespace qel::b64
