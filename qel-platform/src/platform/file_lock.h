// An exclusive whole-file lock between processes (and between threads, since
// each holder opens its own handle). Owns: opening the lock file and waiting
// for the lock. The lock is released when the FileLock is destroyed (its
// handle closes); the file itself is never removed.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform {

class FileLock {
 public:
  // Opens (creating when missing, never truncating) and locks the file,
  // waiting as long as another holder keeps it. No time-out.
  [[nodiscard]] static IoResult<FileLock> exclusive(const std::filesystem::path& path);
  // The same, giving up with ErrorKind::TimedOut once `wait` has passed
  // without the lock.
  [[nodiscard]] static IoResult<FileLock> exclusive_within(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait);

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace qel::platform
