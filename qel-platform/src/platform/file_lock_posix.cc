#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace qel::platform {

IoResult<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
  // O_CLOEXEC: a child started while the lock is held must not keep it alive.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  // flock locks the open file description as a whole, like a lock over every byte.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "lock " + path.string()));
  }
  return FileLock(std::move(fd));
}

IoResult<FileLock> FileLock::exclusive_within(const std::filesystem::path& path,
                                              std::chrono::milliseconds wait) {
  // flock has no time-out of its own: try without blocking until the time is up.
  constexpr std::chrono::milliseconds kRetry{5};
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno, "lock " + path.string()));
    if (std::chrono::steady_clock::now() >= deadline) {
      return io_error(ErrorKind::TimedOut, "lock " + path.string() + ": held by another");
    }
    std::this_thread::sleep_for(kRetry);
  }
  return FileLock(std::move(fd));
}

}  // namespace qel::platform
