// Program resolution: turns the program text of a spawn request into the
// program and leading arguments a surface starts, through PATH, PATHEXT and
// the script interpreters. Pure: reads both variables afresh at every call,
// keeps no state. Does not own: starting anything (term/surface.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::winprog {

struct LaunchSpec {
  std::string program;            // OS string handed to the terminal layer
  std::vector<std::string> args;  // leading arguments: none or three

  bool operator==(const LaunchSpec&) const = default;
};

struct Resolution {
  enum class Kind { Direct, Cmd, PowerShell, NotFound };
  Kind kind = Kind::NotFound;
  std::filesystem::path path;  // empty for NotFound

  static Resolution direct(std::filesystem::path p) { return {Kind::Direct, std::move(p)}; }
  static Resolution cmd(std::filesystem::path p) { return {Kind::Cmd, std::move(p)}; }
  static Resolution powershell(std::filesystem::path p) { return {Kind::PowerShell, std::move(p)}; }
  static Resolution not_found() { return {}; }

  bool operator==(const Resolution&) const = default;
};

// The lookup of `program` through PATH and PATHEXT, mapped onto interpreters.
[[nodiscard]] LaunchSpec launch_spec(std::string_view program);

// The lookup itself over the given folder and extension lists (reads no
// environment).
[[nodiscard]] Resolution resolve(std::string_view program, const std::vector<std::filesystem::path>& folders,
                                 const std::vector<std::string>& extensions);

// Splitting a program text; both "\" and "/" separate.
[[nodiscard]] std::string file_name(std::string_view text);
[[nodiscard]] std::optional<std::string> dir_part(std::string_view text);
// From the file name only, ASCII-lowercased; none when it has no "." or only
// a leading one.
[[nodiscard]] std::optional<std::string> extension(std::string_view text);

// PATH split on ":" with empty entries kept (an empty entry is the current
// folder); unset gives no folders.
[[nodiscard]] std::vector<std::filesystem::path> path_dirs();
// PATHEXT split on ";", trimmed, blanks dropped, each with a leading ".";
// ".COM;.EXE;.BAT;.CMD" when unset or not valid UTF-8.
[[nodiscard]] std::vector<std::string> pathext();

// "cmd"/"bat" -> Cmd, "ps1" -> PowerShell, anything else -> Direct.
[[nodiscard]] Resolution classify(std::filesystem::path path, std::string_view lower_extension);

// `bytes` as UTF-8 text with each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_text_lossy(std::string_view bytes);

}  // namespace qel::winprog
