#include "daemon/b64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/memory.h"

// Table-driven both ways: these are terminal output and stream bytes, not
// secrets, so the constant-time codec's extra work per byte buys nothing
// here. Encoding takes 12 bits per table lookup; decoding takes a
// whole quad of symbols per step, from four tables that place each symbol's
// bits and mark a non-symbol in the top byte, so one test per quad refuses
// it. What counts as canonical, and the wording of a refusal, are this
// module's own; a refused text is worded by refusal().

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

}  // namespace

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two symbols of every 12-bit value.
struct SymbolPairs {
  char pair[4096][2];
};
constexpr SymbolPairs make_pairs() {
  SymbolPairs t{};
  for (int v = 0; v < 4096; ++v) {
    t.pair[v][0] = kAlphabet[v >> 6];
    t.pair[v][1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr SymbolPairs kPairs = make_pairs();

}  // namespace

std::string encode(std::span<const std::byte> bytes) {
  std::string out;
  out.resize_and_overwrite(encoded_size(bytes.size()), [&](char* buf, std::size_t) {
    encode_to(buf, bytes);
    return encoded_size(bytes.size());
  });
  return out;
}

void encode_to(char* out, std::span<const std::byte> bytes) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(out, kPairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pair[v & 0xfff], 2);
    out += 4;
  }
  if (i + 1 == n) {
    const std::uint32_t v = std::uint32_t(in[i]) << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (i + 2 == n) {
    const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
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

// kPlaced[k][c]: the 6-bit value of symbol c shifted to its place as the
// k-th symbol of a quad (bits 18, 12, 6, 0), or kNotSymbol ("=" included).
constexpr std::uint32_t kNotSymbol = 0x01000000;
struct PlacedSymbols {
  std::uint32_t v[4][256];
};
constexpr PlacedSymbols make_placed() {
  PlacedSymbols t{};
  for (int c = 0; c < 256; ++c) {
    int v = -1;
    for (int i = 0; i < 64; ++i) {
      if (kAlphabet[i] == c) v = i;
    }
    for (int k = 0; k < 4; ++k) {
      t.v[k][c] = v < 0 ? kNotSymbol : std::uint32_t(v) << (18 - 6 * k);
    }
  }
  return t;
}
constexpr PlacedSymbols kPlaced = make_placed();

std::uint32_t quad_bits(const unsigned char* q) {
  return kPlaced.v[0][q[0]] | kPlaced.v[1][q[1]] | kPlaced.v[2][q[2]] | kPlaced.v[3][q[3]];
}

// Decodes a text whose length is a multiple of 4 into `out` (room for n / 4
// * 3 bytes); the bytes written, or nothing when the text is not canonical.
std::optional<std::size_t> decode_canonical(std::string_view text, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const std::size_t lead = n - 4;
  std::uint32_t marks = 0;
  std::uint8_t* o = out;
  for (std::size_t i = 0; i < lead; i += 4, o += 3) {
    const std::uint32_t w = quad_bits(in + i);
    marks |= w;
    o[0] = std::uint8_t(w >> 16);
    o[1] = std::uint8_t(w >> 8);
    o[2] = std::uint8_t(w);
  }
  if (marks & kNotSymbol) return std::nullopt;
  // The last quad: four symbols, three and "=", or two and "==", with the
  // bits below the last whole byte zero.
  const unsigned char* q = in + lead;
  if (q[3] != '=') {
    const std::uint32_t w = quad_bits(q);
    if (w & kNotSymbol) return std::nullopt;
    o[0] = std::uint8_t(w >> 16);
    o[1] = std::uint8_t(w >> 8);
    o[2] = std::uint8_t(w);
    return lead / 4 * 3 + 3;
  }
  const std::uint32_t head = kPlaced.v[0][q[0]] | kPlaced.v[1][q[1]];
  if (q[2] != '=') {
    const std::uint32_t w = head | kPlaced.v[2][q[2]];
    if ((w & kNotSymbol) || (w & 0xff) != 0) return std::nullopt;
    o[0] = std::uint8_t(w >> 16);
    o[1] = std::uint8_t(w >> 8);
    return lead / 4 * 3 + 2;
  }
  if ((head & kNotSymbol) || (head & 0xffff) != 0) return std::nullopt;
  o[0] = std::uint8_t(head >> 16);
  return lead / 4 * 3 + 1;
}

}  // namespace

namespace {

template <class Out>
std::expected<Out, std::string> decode_as(std::string_view text) {
  if (text.size() % 4 == 0) {
    // Decoded a piece at a time into a small buffer and appended: the
    // result's pages are written once, not zero-filled first.
    constexpr std::size_t kPiece = 16 * 1024;  // characters, whole quads
    std::array<std::uint8_t, kPiece / 4 * 3> piece_bytes;
    Out out;
    out.reserve(text.size() / 4 * 3);
    platform::fault_in(out.data(), out.capacity());
    bool canonical = true;
    for (std::size_t at = 0; at < text.size() && canonical; at += kPiece) {
      const std::string_view piece = text.substr(at, kPiece);
      const auto n = decode_canonical(piece, piece_bytes.data());
      // Padding ends only the whole text.
      canonical = n && (at + piece.size() == text.size() || *n == piece.size() / 4 * 3);
      if (!canonical) break;
      const auto* b = reinterpret_cast<const typename Out::value_type*>(piece_bytes.data());
      out.insert(out.end(), b, b + *n);
    }
    if (canonical) return out;
  }
  std::string why = refusal(text);
  // Unreachable (the tests and the fuzz target hold the two to agreeing);
  // still refused rather than stopping a broker on a client's text.
  if (why.empty()) why = "Invalid padding";
  return std::unexpected(std::move(why));
}

}  // namespace

std::expected<Bytes, std::string> decode(std::string_view text) { return decode_as<Bytes>(text); }

std::expected<std::vector<std::uint8_t>, std::string> decode_u8(std::string_view text) {
  return decode_as<std::vector<std::uint8_t>>(text);
}

}  // namespace qel::b64
