/*
 * Keeps a store file whose contents cannot be read or are refused, by moving it to a free
 * "<name>.unreadable-<seconds>" name in the same folder before it is overwritten. It tries the
 * hard link first, since a link never replaces a name, and falls back to rename. It tries up to
 * 100 names and then writes one line saying where the file went.
 */
#include "store/fsutil.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "platform/fs.h"

namespace qel::fsutil {

namespace fs = std::filesystem;

IoResult<void> set_aside_if_unreadable(const fs::path& path, std::string_view what,
                                       const std::function<bool(std::string_view)>& usable) {
  auto text = platform::fs::read_regular_file(path);
  // Only ENOENT counts as missing; any other read error, such as a FIFO or a folder, falls through
  // and the path is set aside.
  if (!text && text.error().os_code == ENOENT) return {};
  if (text && usable(*text)) return {};

  const std::string stem = fmt::format("{}.unreadable-{}", path.filename().string(), std::time(nullptr));
  // n = 0 uses the bare stem; n = 1 to 99 add "-1" to "-99", giving 100 candidate names in all.
  for (int n = 0; n < 100; ++n) {
    const fs::path aside = path.parent_path() / (n == 0 ? stem : fmt::format("{}-{}", stem, n));
    // A hard link never replaces an existing name; fall back to rename where links are refused.
    if (auto linked = platform::fs::link(path, aside); linked) {
      // The link already keeps the contents under aside; an ENOENT here only means someone else
      // removed the original meanwhile.
      if (auto gone = platform::fs::unlink(path); !gone && gone.error().os_code != ENOENT) {
        return std::unexpected(IoError::from_errno(gone.error().os_code, "set aside " + path.string()));
      }
    } else if (linked.error().os_code == EEXIST) {
      continue;
    } else if (linked.error().os_code == ENOENT) {
      return {};  // gone meanwhile: nothing left to protect
    } else {
      std::error_code ec;
      // rename replaces an existing name, so a taken name is skipped first.
      if (fs::exists(aside, ec)) continue;
      if (auto moved = platform::fs::rename(path, aside); !moved) {
        return std::unexpected(IoError::from_errno(moved.error().os_code, "set aside " + path.string()));
      }
    }
    diag_line(fmt::format("{}: {} could not be read; moved it to {} before saving", what, path.string(),
                          aside.string()));
    return {};
  }
  // Each of the 100 names was taken.
  return std::unexpected(IoError(ErrorKind::AlreadyExists, "set aside " + path.string() + ": no free name"));
}

}  // namespace qel::fsutil
