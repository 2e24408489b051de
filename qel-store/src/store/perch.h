// Where the data folder and its parts are. Owns: the path rules (data folder
// precedence, identity files, owl folder nesting by owl name). Computes only:
// every call reads the environment afresh, and nothing is created or cached.
//
// Data folder: QEL_HOME; else $LOCALAPPDATA/qel-core; else
// $USERPROFILE/AppData/Local/qel-core; else (this platform) $XDG_DATA_HOME/qel-core,
// then $HOME/.local/share/qel-core. None of them: a fatal error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::perch {

enum class OwlNameKind { Numbered, Psyche, Plain };

[[nodiscard]] std::filesystem::path home_dir();
[[nodiscard]] std::filesystem::path default_home_dir();
[[nodiscard]] std::filesystem::path identity_dir();
[[nodiscard]] std::filesystem::path owlery_dir();
[[nodiscard]] std::filesystem::path roster_path();
[[nodiscard]] std::filesystem::path subnet_path();
[[nodiscard]] std::filesystem::path epoch_path();

// The owl's status folder under the owlery. Numbered and psyche owls nest
// under their base: owlery/<base>/nested/<name>; plain owls sit directly in it.
[[nodiscard]] std::filesystem::path owl_dir(std::string_view name,
                                            const std::optional<std::string>& base_override = std::nullopt);
[[nodiscard]] std::filesystem::path owl_dir_in(const std::filesystem::path& owlery, std::string_view name,
                                               const std::optional<std::string>& base_override = std::nullopt);

// The part of owl_dir below the owlery (relative) for a name whose folder
// stays strictly inside it; absent for a name that is absolute, holds a NUL
// or a ".." component (its own or its base's), or whose folder would be the
// owlery itself. A client chooses the name, so the broker publishes only
// through this.
[[nodiscard]] std::optional<std::filesystem::path> owl_dir_below(std::string_view name);
// `owlery` joined with owl_dir_below (absent as there).
[[nodiscard]] std::optional<std::filesystem::path> owl_dir_within_in(const std::filesystem::path& owlery,
                                                                     std::string_view name);

[[nodiscard]] OwlNameKind classify_owl_name(std::string_view name);
// Has a last "-w" that does not start the name, followed by one or more ASCII digits only.
[[nodiscard]] bool is_numbered_name(std::string_view name);
// The base of a numbered or psyche name; nothing for Plain or a name that does not fit its kind.
[[nodiscard]] std::optional<std::string> base_name(std::string_view name, OwlNameKind kind);

}  // namespace qel::perch
