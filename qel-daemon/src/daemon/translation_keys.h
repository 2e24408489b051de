// Key names of the translation programs' key commands and the bytes a
// terminal sends for them.
// Owns: the key-name and control-key tables. Does not own: the line format
// (daemon/translation_lines.h) or where the bytes go (daemon/translation.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::translation {

// One chunk of input bytes for a session's child.
using Bytes = std::vector<std::uint8_t>;

// The bytes of a key name, matched after trimming white space and ASCII
// lower-casing: a named key, a control key ("ctrl+x", "c-x"), or any single
// character (as given, not lower-cased). nullopt when the name gives no bytes.
[[nodiscard]] std::optional<Bytes> key_bytes(std::string_view name);

// The byte of a control key from what follows its "ctrl+" or "c-" prefix
// (already lower-cased); nullopt for anything the table does not name.
[[nodiscard]] std::optional<std::uint8_t> ctrl_byte(std::string_view rest);

}  // namespace qel::translation
