/*
 * Derives the data folder from environment variables in a fixed precedence and builds the identity
 * and owlery paths under it, reading the environment on each call. Owl names are sorted into
 * numbered ("-w" plus digits), psyche ("-psyche") or plain kinds; the first two nest under their
 * base name. owl_dir_below reuses owl_dir_in with an empty owlery to get the relative part, then
 * refuses any name whose folder could escape the owlery or be the owlery itself.
 */
#include "store/perch.h"

#include <algorithm>
#include <cstdlib>

#include "proto/error.h"
#include "store/text.h"

namespace qel::perch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr std::string_view kNumberMark = "-w";

// The variable's value when it is set and valid UTF-8 (this platform's "valid Unicode").
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// An empty value is treated as unset, so the next source in the precedence is tried.
std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

fs::path home_dir() {
  if (auto home = env_nonempty("QEL_HOME")) return fs::path(*home);
  return default_home_dir();
}

fs::path default_home_dir() {
  // Empty LOCALAPPDATA falls through to USERPROFILE.
  if (auto local = env_nonempty("LOCALAPPDATA")) return fs::path(*local) / "qel-core";
  // Used as it is, also when empty.
  if (auto profile = env_text("USERPROFILE")) return fs::path(*profile) / "AppData" / "Local" / "qel-core";
  // The XDG base-directory rules: a relative XDG_DATA_HOME is ignored.
  if (auto xdg = env_nonempty("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "qel-core";
  }
  if (auto home = env_nonempty("HOME")) return fs::path(*home) / ".local" / "share" / "qel-core";
  fatal("LOCALAPPDATA or USERPROFILE must be set on Windows (elsewhere XDG_DATA_HOME or HOME)");
}

fs::path identity_dir() { return home_dir() / "identity"; }
fs::path owlery_dir() { return home_dir() / "owlery"; }
fs::path roster_path() { return identity_dir() / "roster.json"; }
fs::path subnet_path() { return identity_dir() / "subnet.json"; }
fs::path epoch_path() { return identity_dir() / "epoch"; }

fs::path owl_dir(std::string_view name, const std::optional<std::string>& base_override) {
  return owl_dir_in(owlery_dir(), name, base_override);
}

fs::path owl_dir_in(const fs::path& owlery, std::string_view name, const std::optional<std::string>& base_override) {
  const OwlNameKind kind = classify_owl_name(name);
  // A plain name ignores base_override and sits directly in the owlery.
  if (kind == OwlNameKind::Plain) return owlery / fs::path(name);
  // An override replaces the base derived from the name, for numbered and psyche names only.
  const std::optional<std::string> base = base_override ? base_override : base_name(name, kind);
  if (!base) return owlery / fs::path(name);
  return owlery / fs::path(*base) / "nested" / fs::path(name);
}

std::optional<fs::path> owl_dir_within_in(const fs::path& owlery, std::string_view name) {
  auto below = owl_dir_below(name);
  if (!below) return std::nullopt;
  return owlery / *below;
}

std::optional<fs::path> owl_dir_below(std::string_view name) {
  // The OS reads a path up to its first NUL, which may cut it short of what
  // is checked here.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // The part the owlery is joined with: an absolute one would replace it.
  const fs::path below = owl_dir_in(fs::path(), name);
  // A root such as "/abs" from "/abs-psyche" or "//x" would replace the owlery when joined.
  if (below.empty() || below.has_root_path()) return std::nullopt;
  for (const auto& part : below) {
    // A ".." part from the name or its base, e.g. base "x/.." of "x/..-w3", is refused; "..x" and
    // "x.." are ordinary parts.
    if (part == "..") return std::nullopt;
  }
  // Without "..", normalising can only drop "." parts; all dropped ("." or
  // "./") leaves the owlery itself.
  const fs::path normal = below.lexically_normal();
  if (normal.empty() || normal == ".") return std::nullopt;
  // The unnormalised path is returned, so "./x" keeps its "." part.
  return below;
}

OwlNameKind classify_owl_name(std::string_view name) {
  if (is_numbered_name(name)) return OwlNameKind::Numbered;
  // Must be longer than the suffix, so "-psyche" alone is plain; numbered is checked first, so
  // "tool-psyche-w2" is numbered.
  if (name.size() > kPsycheSuffix.size() && name.ends_with(kPsycheSuffix)) return OwlNameKind::Psyche;
  return OwlNameKind::Plain;
}

bool is_numbered_name(std::string_view name) {
  // rfind takes the last "-w": for "a-w12-w" it finds the end, the digits are empty and the name
  // is plain; at 0 ("-w5") there would be no base.
  const std::size_t at = name.rfind(kNumberMark);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view digits = name.substr(at + kNumberMark.size());
  // ASCII digits only, so a non-ASCII digit after "-w" leaves the name plain.
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> base_name(std::string_view name, OwlNameKind kind) {
  switch (kind) {
    case OwlNameKind::Numbered:
      if (!is_numbered_name(name)) return std::nullopt;
      // The base is everything before the last "-w": "a-w-w12" gives "a-w".
      return std::string(name.substr(0, name.rfind(kNumberMark)));
    case OwlNameKind::Psyche:
      if (name.size() <= kPsycheSuffix.size() || !name.ends_with(kPsycheSuffix)) return std::nullopt;
      return std::string(name.substr(0, name.size() - kPsycheSuffix.size()));
    case OwlNameKind::Plain:
      return std::nullopt;
  }
  // Reached only by a kind value outside the three enumerators.
  return std::nullopt;
}

}  // namespace qel::perch
