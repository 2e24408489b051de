#include "store/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qel::text {

namespace {

// Code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};

bool is_white(char32_t c) { return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end(); }

// The code point starting at i and its length. A byte that starts no
// complete sequence stands alone as U+FFFD, which is no white space.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  cp = b;
  if (b < 0x80) return 1;
  cp = 0xfffd;
  const std::size_t len = (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 1;
  char32_t v = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return 1;
    v = (v << 6) | (c & 0x3f);
  }
  cp = v;
  return len;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    if ((b & 0xe0) == 0xc0) len = 2, min = 0x80;
    else if ((b & 0xf0) == 0xe0) len = 3, min = 0x800;
    else if ((b & 0xf8) == 0xf0) len = 4, min = 0x10000;
    else return false;
    if (i + len > s.size()) return false;
    char32_t cp = b & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    char32_t cp;
    const std::size_t len = decode_at(s, 0, cp);
    if (!is_white(cp)) break;
    s.remove_prefix(len);
  }
  // Trailing: step back to the start of the last code point.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && s.size() - start < 4) --start;
    char32_t cp;
    // A last byte that does not end the sequence found stands alone.
    if (start + decode_at(s, start, cp) != s.size()) break;
    if (!is_white(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace qel::text
