// A benchmark's command line: --help, and numbers and modes checked before
// anything is started or created. What cannot be run ends the program at once
// with a message naming what was wrong and the bad value (exit status 2).
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace benchargs {

// Every refusal of a bad argument, alike: the reason, naming the bad value
// and what was wanted, then a pointer to --help. The usage itself is not
// printed: a screenful after a one-line mistake pushes that line out of sight.
[[noreturn]] inline void refuse(std::string_view prog, std::string_view why) {
  fmt::print(stderr, "{}: {}\n{} --help prints the usage\n", prog, why, prog);
  std::exit(2);
}

// More arguments than the program or mode takes: `extra` is the first one
// past them, `takes` says what is taken.
[[noreturn]] inline void too_many(std::string_view prog, std::string_view extra, std::string_view takes) {
  refuse(prog, fmt::format("\"{}\" is one argument too many: {}", extra, takes));
}

// --help or -h anywhere on the command line: the usage on standard output
// and exit status 0, whatever else is there.
inline void help_if_asked(int argc, char** argv, std::string_view usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      fmt::print("{}", usage);
      std::exit(0);
    }
  }
}

// A mode that is none of `modes` (or none at all): refused, naming them and
// then `besides` (what else the command line may hold instead), if any.
[[noreturn]] inline void unknown_mode(std::string_view prog, std::string_view mode,
                                      std::span<const std::string_view> modes, std::string_view besides = {}) {
  std::string names;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    names += fmt::format("{}{}", i == 0 ? "" : i + 1 == modes.size() ? " or " : ", ", modes[i]);
  }
  if (!besides.empty()) names += fmt::format(", or {}", besides);
  refuse(prog,
         mode.empty() ? fmt::format("no mode given: one of {}", names)
                      : fmt::format("unknown mode \"{}\": the modes are {}", mode, names));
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
