// Test support: a private temporary folder under the temp folder ($TMPDIR),
// removed with everything in it when the owner goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qel::testing {

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "qel-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    // An entry another thread removes while the walk runs fails the walk
    // (the folder is then left); walking again finishes the job.
    std::error_code ec;
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::filesystem::remove_all(path_, ec);
      if (!ec) return;
    }
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::testing
