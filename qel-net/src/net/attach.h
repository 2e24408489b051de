// What a client asks for when it attaches to a session: to watch it, to drive
// it, or to drive it even if somebody else does. A plain value; the rules that
// judge it belong to the session (Session::subscribe), the JSON form to the
// protocol records (daemon/records.h), which use the wire names below.
#pragma once

#include <array>
#include <string_view>

namespace qel {

// Ordinals 0..2 are also the indexes into ATTACH_INTENT_NAMES.
enum class AttachIntent { Viewer, Control, Take };

// Wire names, exactly and case-sensitively.
inline constexpr std::array<std::string_view, 3> ATTACH_INTENT_NAMES = {"viewer", "control",
                                                                        "take"};

namespace attach {

// An absent intent means "control".
inline constexpr AttachIntent DEFAULT_INTENT = AttachIntent::Control;

[[nodiscard]] constexpr bool eq(AttachIntent a, AttachIntent b) { return a == b; }

[[nodiscard]] constexpr std::string_view wire_name(AttachIntent intent) {
  return ATTACH_INTENT_NAMES[static_cast<std::size_t>(intent)];
}

}  // namespace attach
}  // namespace qel
