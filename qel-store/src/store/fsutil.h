// A file-system step the store modules share: keeping an unreadable store
// file aside before it would be overwritten. Reading whole files and making
// private folders are platform::fs's. Owns no format.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "proto/error.h"

namespace qel::fsutil {

// When `path` exists but `usable` refuses what it holds (or it cannot be
// read), renames it to "<name>.unreadable-<unix seconds>" (with "-N" added
// when taken) and says so in one line on standard error. A missing or usable
// file is left alone. Fails when the file could not be moved.
[[nodiscard]] IoResult<void> set_aside_if_unreadable(const std::filesystem::path& path, std::string_view what,
                                                     const std::function<bool(std::string_view)>& usable);

}  // namespace qel::fsutil
