/*
 * Resolves the program text of a spawn request into a file and, for scripts, an interpreter
 * command line. launch_spec converts the text to UTF-8 with replacements, then reads PATH and
 * PATHEXT afresh through path_dirs and pathext. resolve searches the folders, trying each
 * extension entry before the bare name, and classify turns the found file's extension into Direct,
 * Cmd or PowerShell. When nothing is found, launch_spec hands back the original bytes unchanged.
 */
#include "term/winprog.h"

#include <array>
#include <cstdlib>

#include "platform/fs.h"

namespace qel::winprog {

namespace {

constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";
// PATH is split on ":" only, so a ";" inside a PATH entry is an ordinary character.
constexpr char kPathListSeparator = ':';

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Only the bytes A to Z change; non-ASCII bytes pass through, so multibyte text is left intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An existing file, following links; a folder of the name does not count.
bool is_file(const std::filesystem::path& p) { return platform::fs::is_regular_file(p); }

// Length of the well-formed UTF-8 sequence at the start of `s`, or the
// negated length of its maximal ill-formed prefix (at least 1).
int utf8_step(std::string_view s) {
  // The caller must pass a non-empty view; both callers loop only while their input is non-empty.
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes outside these three ranges are never valid UTF-8 leads and count as a one-byte
  // ill-formed prefix.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // These bounds narrow only the first continuation byte. For "\xED\xA0\x80", 0xA0 exceeds 0x9F,
    // giving -1; the next two bytes are not lead bytes, so each also gives -1, for three
    // replacements in all.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  int len = 1;
  for (int i = 0; i < need; ++i) {
    // A truncated sequence returns the lead plus the continuation bytes already accepted.
    // "\xE2\x82" gives -2, which becomes one replacement.
    if (static_cast<std::size_t>(len) >= s.size()) return -len;
    auto c = static_cast<unsigned char>(s[len]);
    if (c < lo || c > hi) return -len;
    // After the first continuation byte, later ones use the full 0x80 to 0xBF range.
    lo = 0x80;
    hi = 0xBF;
    ++len;
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    int n = utf8_step(s);
    if (n < 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Unicode White_Space, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim(std::string_view s) {
  // Passes repeat until nothing is removed, because removing one entry can expose another listed
  // earlier. " \tx" loses " " in the first pass and "\t" only in the second.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        changed = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        changed = true;
      }
    }
  }
  return s;
}

// The extension of a candidate path's last component, lowercased; empty
// when it has none.
std::string candidate_extension(const std::filesystem::path& candidate) {
  // The file name goes through lossy conversion first, so a name that is not valid UTF-8 still
  // yields an extension text.
  return extension(to_text_lossy(candidate.filename().native())).value_or("");
}

}  // namespace

// Each maximal ill-formed prefix becomes one U+FFFD. "\xF0\x9F" followed by "x" gives -2 from
// utf8_step, so one replacement and then "x".
std::string to_text_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = utf8_step(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
    } else {
      out.append("\xEF\xBF\xBD");
      n = -n;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return out;
}

std::string file_name(std::string_view text) {
  // Scans back to the last separator; text ending in one, like "dir/", gives an empty file name.
  for (std::size_t i = text.size(); i > 0; --i) {
    if (is_separator(text[i - 1])) return std::string(text.substr(i));
  }
  return std::string(text);
}

std::optional<std::string> dir_part(std::string_view text) {
  // An empty result ("\\grep" gives "") still counts as a folder part and differs from nullopt,
  // which means the text has no separator.
  for (std::size_t i = text.size(); i > 0; --i) {
    if (is_separator(text[i - 1])) return std::string(text.substr(0, i - 1));
  }
  return std::nullopt;
}

std::optional<std::string> extension(std::string_view text) {
  std::string name = file_name(text);
  auto dot = name.rfind('.');
  // A dot at position 0 is a hidden-style name like ".profile", which has no extension. "tool."
  // has its dot at 4, giving a present but empty extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

std::vector<std::filesystem::path> path_dirs() {
  std::vector<std::filesystem::path> dirs;
  const char* value = std::getenv("PATH");
  if (value == nullptr) return dirs;
  std::string_view rest(value);
  for (;;) {
    // An empty PATH gives one empty entry, and "/a:" gives "/a" and "". A missing separator takes
    // the rest and ends the loop.
    auto sep = rest.find(kPathListSeparator);
    dirs.emplace_back(std::string(rest.substr(0, sep)));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return dirs;
}

std::vector<std::string> pathext() {
  const char* raw = std::getenv("PATHEXT");
  // One invalid byte anywhere discards the whole variable in favour of the default list, with no
  // partial use.
  std::string_view value = (raw != nullptr && is_valid_utf8(raw)) ? std::string_view(raw) : kDefaultPathext;
  std::vector<std::string> out;
  for (;;) {
    auto sep = value.find(';');
    std::string_view entry = trim(value.substr(0, sep));
    // Blank entries are dropped, and an entry without a dot gets one. Case and order are kept, so
    // " exe ; .Com" gives ".exe" and ".Com".
    if (!entry.empty()) out.push_back(entry.starts_with('.') ? std::string(entry) : "." + std::string(entry));
    if (sep == std::string_view::npos) break;
    value.remove_prefix(sep + 1);
  }
  return out;
}

Resolution classify(std::filesystem::path path, std::string_view lower_extension) {
  // The comparison is exact, so callers must lowercase first; "CMD" falls through to Direct.
  if (lower_extension == "cmd" || lower_extension == "bat") return Resolution::cmd(std::move(path));
  if (lower_extension == "ps1") return Resolution::powershell(std::move(path));
  return Resolution::direct(std::move(path));
}

Resolution resolve(std::string_view program, const std::vector<std::filesystem::path>& folders,
                   const std::vector<std::string>& extensions) {
  // Any extension, even the empty one of "tool.", stops the search, and the text is returned as
  // typed without checking that it exists.
  if (auto ext = extension(program)) return classify(std::filesystem::path(program), *ext);

  const std::string name = file_name(program);
  const std::optional<std::string> folder = dir_part(program);
  const std::vector<std::filesystem::path> own_folder =
      folder ? std::vector<std::filesystem::path>{std::filesystem::path(*folder)}
             : std::vector<std::filesystem::path>{};
  // With a folder part, only that folder is searched and the given folder list is ignored.
  const auto& candidates = folder ? own_folder : folders;

  // Folders first, entries second: any entry in an earlier folder wins.
  for (const auto& dir : candidates) {
    for (const auto& entry : extensions) {
      auto candidate = dir / (name + entry);
      // is_file rejects folders, so a folder named "prog.EXE" is passed over. The kind comes from
      // the found file's extension, so "build" found as build.CMD becomes Cmd.
      if (is_file(candidate)) return classify(candidate, candidate_extension(candidate));
    }
  }
  // With a folder part, the bare text is tried only after every entry failed, and it must be an
  // existing file.
  if (folder) {
    std::filesystem::path itself(program);
    return is_file(itself) ? Resolution::direct(itself) : Resolution::not_found();
  }
  // The bare name is searched only after all entries failed in every folder, so an entry match in
  // a later folder beats a bare match in an earlier one.
  for (const auto& dir : folders) {
    auto candidate = dir / name;
    if (is_file(candidate)) return Resolution::direct(candidate);
  }
  return Resolution::not_found();
}

LaunchSpec launch_spec(std::string_view program) {
  Resolution r = resolve(to_text_lossy(program), path_dirs(), pathext());
  switch (r.kind) {
    case Resolution::Kind::Cmd: return {"cmd.exe", {"/d", "/c", r.path.native()}};
    case Resolution::Kind::PowerShell: return {"powershell.exe", {"-NoProfile", "-File", r.path.native()}};
    case Resolution::Kind::Direct: return {r.path.native(), {}};
    case Resolution::Kind::NotFound: break;
  }
  // NotFound returns the received bytes, not the lossy text used for the lookup.
  return {std::string(program), {}};
}

}  // namespace qel::winprog
