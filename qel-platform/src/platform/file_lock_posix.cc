#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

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

}  // namespace qel::platform
