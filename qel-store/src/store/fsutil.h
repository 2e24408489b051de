// File-system steps the store modules share: reading a whole file, creating
// private folders, and keeping an unreadable store file aside before it would
// be overwritten. Owns no format.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "proto/error.h"

namespace qel::fsutil {

// The whole file as bytes. Anything but a regular file (a FIFO, a device, a
// folder) is refused at once without being read, so nothing blocks on it.
[[nodiscard]] IoResult<std::string> read_file(const std::filesystem::path& path);

// Creates the folder with every missing ancestor, each 0700 (the identity
// folder holds secrets). An existing folder is fine.
[[nodiscard]] IoResult<void> create_private_dirs(const std::filesystem::path& dir);

// When `path` exists but `usable` refuses what it holds (or it cannot be
// read), renames it to "<name>.unreadable-<unix seconds>" (with "-N" added
// when taken) and says so in one line on standard error. A missing or usable
// file is left alone. Fails when the file could not be moved.
[[nodiscard]] IoResult<void> set_aside_if_unreadable(const std::filesystem::path& path, std::string_view what,
                                                     const std::function<bool(std::string_view)>& usable);

}  // namespace qel::fsutil
