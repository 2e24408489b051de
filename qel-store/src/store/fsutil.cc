#include "store/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace qel::fsutil {

namespace fs = std::filesystem;

IoResult<std::string> read_file(const fs::path& path) {
  // Non-blocking open: a FIFO without a writer must not hang the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(code, "read " + path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError(ErrorKind::InvalidData, "read " + path.string() + ": not a regular file"));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(code, "read " + path.string()));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

IoResult<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    const int code = errno;
    if (code == EEXIST) {
      std::error_code ec;
      if (fs::is_directory(built, ec)) continue;
      return std::unexpected(IoError::from_errno(ENOTDIR, "create folder " + built.string()));
    }
    return std::unexpected(IoError::from_errno(code, "create folder " + built.string()));
  }
  return {};
}

IoResult<void> set_aside_if_unreadable(const fs::path& path, std::string_view what,
                                       const std::function<bool(std::string_view)>& usable) {
  auto text = read_file(path);
  if (!text && text.error().os_code == ENOENT) return {};
  if (text && usable(*text)) return {};

  const std::string stem = fmt::format("{}.unreadable-{}", path.filename().string(), std::time(nullptr));
  for (int n = 0; n < 100; ++n) {
    const fs::path aside = path.parent_path() / (n == 0 ? stem : fmt::format("{}-{}", stem, n));
    // A hard link never replaces an existing name; fall back to rename where links are refused.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(IoError::from_errno(errno, "set aside " + path.string()));
      }
    } else if (errno == EEXIST) {
      continue;
    } else if (errno == ENOENT) {
      return {};  // gone meanwhile: nothing left to protect
    } else {
      std::error_code ec;
      if (fs::exists(aside, ec)) continue;
      if (::rename(path.c_str(), aside.c_str()) != 0) {
        return std::unexpected(IoError::from_errno(errno, "set aside " + path.string()));
      }
    }
    diag_line(fmt::format("{}: {} could not be read; moved it to {} before saving", what, path.string(),
                          aside.string()));
    return {};
  }
  return std::unexpected(IoError(ErrorKind::AlreadyExists, "set aside " + path.string() + ": no free name"));
}

}  // namespace qel::fsutil
