#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "platform/fs_posix.h"

namespace qel::platform {

IoResult<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
  return take(AT_FDCWD, path.c_str(), path, 0, std::nullopt);
}

IoResult<FileLock> FileLock::exclusive_in(const fs::Dir& dir, const std::string& name,
                                          std::optional<std::chrono::milliseconds> wait) {
  return exclusive_in_until(dir, name, fs::deadline_after(wait));
}

IoResult<FileLock> FileLock::exclusive_in_until(const fs::Dir& dir, const std::string& name, fs::OpenDeadline until) {
  return take(dir.fd_.get(), dir.checked(name), dir.path() / name, O_NOFOLLOW, until);
}

IoResult<FileLock> FileLock::take(int dir, const char* name, const std::filesystem::path& shown, int extra_flags,
                                  fs::OpenDeadline until) {
  // Close-on-exec: a child started while the lock is held must not keep it
  // alive. Only a regular file is locked: a FIFO put there would hang the
  // open itself, before any wait bound counts. Opened for writing though
  // never written: over NFS an exclusive flock needs a writer. A lease on
  // the file is waited out within the same bound as the lock.
  auto opened = fs::open_regular_at(dir, name, O_WRONLY | O_CREAT | extra_flags, "open " + shown.string(),
                                    "lock " + shown.string(), until);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd = std::move(*opened);
  if (!until) {
    // flock locks the open file description as a whole, like a lock over every byte.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno, "lock " + shown.string()));
    }
    return FileLock(std::move(fd));
  }
  // flock has no time-out of its own: try without blocking until the time is up.
  constexpr std::chrono::milliseconds kRetry{5};
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno, "lock " + shown.string()));
    if (std::chrono::steady_clock::now() >= *until) {
      return io_error(ErrorKind::TimedOut, "lock " + shown.string() + ": held by another");
    }
    std::this_thread::sleep_for(kRetry);
  }
  return FileLock(std::move(fd));
}

}  // namespace qel::platform
