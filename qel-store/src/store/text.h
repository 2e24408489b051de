// Small text rules the store files share: UTF-8 validity, white-space
// trimming and unsigned decimal numbers. Owns nothing else; callers decide
// what a failure means.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool valid_utf8(std::string_view s);

// Removes Unicode White_Space from both ends (ASCII blanks, NEL, NBSP,
// U+2000..U+200A, line and paragraph separators, ...). A byte that is not
// part of valid UTF-8 is no white space.
[[nodiscard]] std::string_view trim(std::string_view s);

// An unsigned decimal number of type T: digits only, with one optional
// leading "+", nothing else around them (no white space), no overflow.
template <std::unsigned_integral T = std::uint64_t>
[[nodiscard]] std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace qel::text
