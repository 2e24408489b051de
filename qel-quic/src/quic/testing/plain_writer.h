// Test support: a directory config whose files are written in place. The
// real writer (the store's atomic write) lives above this layer, and these
// tests never race a reader against a writer.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

#include "quic/lookup.h"

namespace qel::quic::testing {

inline DirectoryConfig plain_directory(std::filesystem::path dir) {
  return DirectoryConfig{std::move(dir), [](const std::filesystem::path& target, std::string_view contents) -> IoResult<void> {
                           std::ofstream out(target, std::ios::binary | std::ios::trunc);
                           out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
                           if (!out.flush()) return std::unexpected(IoError(ErrorKind::Other, target.string()));
                           return {};
                         }};
}

}  // namespace qel::quic::testing
