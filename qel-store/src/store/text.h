// Small text rules the store files share: UTF-8 validity and white-space
// trimming. Owns nothing else; callers decide what a failure means.
#pragma once

#include <string_view>

namespace qel::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool valid_utf8(std::string_view s);

// Removes Unicode White_Space from both ends (ASCII blanks, NEL, NBSP,
// U+2000..U+200A, line and paragraph separators, ...). A byte that is not
// part of valid UTF-8 is no white space.
[[nodiscard]] std::string_view trim(std::string_view s);

}  // namespace qel::text
