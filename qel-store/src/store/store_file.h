// Load and save of the identity folder's JSON stores (roster, subnets, peer
// addresses). Owns the file life cycle they share:
// - load: the whole file as one record; a missing, unreadable or unusable
//   file gives the empty store and no error.
// - save: create the folder (0700), serialize as pretty JSON with two-space
//   indentation and no line end, and replace the file with atomic::write.
//   A file that exists but is unusable is first moved aside (see
//   fsutil::set_aside_if_unreadable), so a save never destroys data that a
//   load could not read. No lock is taken between a load and a save.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/fs.h"
#include "proto/error.h"
#include "store/atomic.h"
#include "store/fsutil.h"
#include "store/json_record.h"

namespace qel::store_file {

inline constexpr int PRETTY_INDENT = 2;  // spaces per level

template <json_record::Record T>
[[nodiscard]] T load(const std::filesystem::path& path) {
  auto text = platform::fs::read_regular_file(path);
  if (!text) return T{};
  auto record = json_record::from_text<T>(*text);
  return record ? std::move(*record) : T{};
}

template <json_record::Record T>
[[nodiscard]] IoResult<void> save(const T& store, const std::filesystem::path& path, std::string_view what) {
  if (path.has_parent_path()) {
    if (auto made = platform::fs::create_private_dirs(path.parent_path()); !made) return made;
  }
  auto text = json_record::to_text(store, PRETTY_INDENT);
  if (!text) return std::unexpected(IoError(ErrorKind::Other, text.error()));
  auto aside = fsutil::set_aside_if_unreadable(
      path, what, [](std::string_view old) { return json_record::from_text<T>(old).has_value(); });
  if (!aside) return aside;
  return atomic::write(path, *text);
}

}  // namespace qel::store_file
