// An exclusive whole-file lock between processes (and between threads, since
// each holder opens its own handle). Owns: opening the lock file and waiting
// for the lock. The lock is released when the FileLock is destroyed (its
// handle closes); the file itself is never removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform {

class FileLock {
 public:
  // Opens (creating when missing, never truncating) and locks the file,
  // waiting as long as another holder keeps it. No time-out: the open also
  // waits out another process's lease on the file, as a plain open would
  // (fs.h, OpenDeadline). Anything but a regular file is refused at once:
  // ErrorKind::InvalidData "lock {path}: not a regular file". Errors "open
  // {path}", "lock {path}".
  [[nodiscard]] static IoResult<FileLock> exclusive(const std::filesystem::path& path);
  // The file `name` in a folder held open, which is not followed when it is
  // a link; with `wait`, giving up with ErrorKind::TimedOut "lock {path}: held
  // by another" once it has passed without the lock, else as exclusive. The
  // wait counts from the call and covers the open (a lease on the file) as
  // well as the lock.
  [[nodiscard]] static IoResult<FileLock> exclusive_in(const fs::Dir& dir, const std::string& name,
                                                       std::optional<std::chrono::milliseconds> wait);
  // As exclusive_in, giving up at `until` (none: no time-out), so that a
  // caller can spend one wait on the lock and on what it does under it.
  [[nodiscard]] static IoResult<FileLock> exclusive_in_until(const fs::Dir& dir, const std::string& name,
                                                             fs::OpenDeadline until);

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  // Opens the name in `dir` (AT_FDCWD: a path) and locks it; `shown` is the
  // path the error texts name.
  static IoResult<FileLock> take(int dir, const char* name, const std::filesystem::path& shown, int extra_flags,
                                 fs::OpenDeadline until);
  Fd fd_;
};

}  // namespace qel::platform
