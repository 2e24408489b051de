// Numbers on a benchmark's command line: a whole number within its range, or
// the program ends at once with a message naming what was wrong (exit
// status 2), before it has started or created anything.
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace benchargs {

[[noreturn]] inline void refuse(std::string_view prog, std::string_view why) {
  fmt::print(stderr, "{}: {}\n", prog, why);
  std::exit(2);
}

// `text` read as a whole number from `lo` to `hi`: a sign, a fraction, any
// other character or a value out of range is refused.
inline long long whole(std::string_view prog, std::string_view what, std::string_view text, long long lo,
                       long long hi) {
  long long v = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || stop != end || v < lo || v > hi) {
    refuse(prog, fmt::format("{} must be a whole number from {} to {}, not \"{}\"", what, lo, hi, text));
  }
  return v;
}

}  // namespace benchargs
