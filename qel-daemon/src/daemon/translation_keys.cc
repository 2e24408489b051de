#include "daemon/translation_keys.h"

#include <array>
#include <string>

#include "store/text.h"

namespace qel::translation {

namespace {

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// Names are compared lower-cased.
constexpr std::array kNamedKeys = {
    NamedKey{"enter", "\r"},        NamedKey{"return", "\r"},      NamedKey{"cr", "\r"},
    NamedKey{"newline", "\n"},      NamedKey{"lf", "\n"},          NamedKey{"tab", "\t"},
    NamedKey{"esc", "\x1b"},        NamedKey{"escape", "\x1b"},    NamedKey{"backspace", "\x7f"},
    NamedKey{"bs", "\x7f"},         NamedKey{"space", " "},        NamedKey{"up", "\x1b[A"},
    NamedKey{"down", "\x1b[B"},     NamedKey{"right", "\x1b[C"},   NamedKey{"left", "\x1b[D"},
    NamedKey{"home", "\x1b[H"},     NamedKey{"end", "\x1b[F"},     NamedKey{"pageup", "\x1b[5~"},
    NamedKey{"pgup", "\x1b[5~"},    NamedKey{"pagedown", "\x1b[6~"}, NamedKey{"pgdn", "\x1b[6~"},
    NamedKey{"delete", "\x1b[3~"},  NamedKey{"del", "\x1b[3~"},    NamedKey{"insert", "\x1b[2~"},
    NamedKey{"ins", "\x1b[2~"},
};

struct CtrlKey {
  std::string_view rest;
  std::uint8_t byte;
};

// Letters are computed (code AND 0x1F); these are the others.
constexpr std::array kCtrlKeys = {
    CtrlKey{"space", 0x00}, CtrlKey{"@", 0x00},  CtrlKey{"?", 0x7F}, CtrlKey{"[", 0x1B},
    CtrlKey{"\\", 0x1C},    CtrlKey{"]", 0x1D},  CtrlKey{"^", 0x1E}, CtrlKey{"_", 0x1F},
};

// Tested in this order: "ctrl+" before "c-".
constexpr std::array<std::string_view, 2> kCtrlPrefixes = {"ctrl+", "c-"};

// The code point starting at `s` (valid UTF-8 assumed) and its length; a
// byte that starts no sequence counts as one unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) return {b, 1};
  if (len == 1) return {b, 1};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Number of code points in a UTF-8 text.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).second) ++n;
  return n;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::optional<std::uint8_t> ctrl_byte(std::string_view rest) {
  if (rest.size() == 1 && rest[0] >= 'a' && rest[0] <= 'z') {
    return static_cast<std::uint8_t>(rest[0] & 0x1F);
  }
  for (const auto& k : kCtrlKeys) {
    if (k.rest == rest) return k.byte;
  }
  return std::nullopt;
}

std::optional<Bytes> key_bytes(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  const std::string lower = ascii_lower(trimmed);
  for (const auto& k : kNamedKeys) {
    if (k.name == lower) return to_bytes(k.bytes);
  }
  for (std::string_view prefix : kCtrlPrefixes) {
    if (lower.starts_with(prefix)) {
      auto b = ctrl_byte(std::string_view(lower).substr(prefix.size()));
      if (!b) return std::nullopt;
      return Bytes{*b};
    }
  }
  if (char_count(trimmed) == 1) return to_bytes(trimmed);
  return std::nullopt;
}

}  // namespace qel::translation
