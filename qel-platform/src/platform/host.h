// Facts about the machine the process runs on. Owns: asking the system for
// them. Does not own: what callers make of them (labels, identities).
#pragma once

#include <optional>
#include <string>

namespace qel::platform {

// The system's name for this machine as the system stores it (bytes, not
// checked or trimmed); absent when it cannot be read.
[[nodiscard]] std::optional<std::string> host_name();

}  // namespace qel::platform
