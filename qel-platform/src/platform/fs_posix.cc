#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <thread>

#include "platform/fs_posix.h"
#include "platform/stream.h"

namespace qel::platform::fs {

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;
constexpr std::size_t kReadChunk = 8192;  // bytes per read
// Pauses between opens of a file under another's lease: a holder that lets
// go at once is rarely kept waiting on, a slow one is not polled hard.
constexpr std::chrono::milliseconds kLeasePauseFirst{1};
constexpr std::chrono::milliseconds kLeasePauseMost{20};

// Whether an open refused with `code` met a lease: only a regular file takes
// one, and the name is looked at as the open saw it (a link not followed
// under O_NOFOLLOW), so nothing else is ever waited for.
bool under_lease(int code, int dir, const char* name, int flags) {
  if (code != EWOULDBLOCK) return false;  // EAGAIN is the same code here
  struct stat st{};
  const int at_flags = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  return ::fstatat(dir, name, &st, at_flags) == 0 && S_ISREG(st.st_mode);
}

// The path calls and the calls on a Dir share these: a folder handle (or
// AT_FDCWD) and a name in it, the path their texts show, and the open flags
// a Dir adds (O_NOFOLLOW).
IoResult<void> write_private_at(int dir, const char* name, const std::filesystem::path& shown,
                                std::string_view contents, int extra_flags, OpenDeadline until) {
  auto opened = open_regular_at(dir, name, O_WRONLY | O_CREAT | O_TRUNC | extra_flags, "create " + shown.string(),
                                "write " + shown.string(), until);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd = std::move(*opened);
  if (auto w = write_all(fd.get(), std::as_bytes(std::span(contents)), FdKind::Other); !w) {
    const IoError& e = w.error();
    return std::unexpected(IoError(e.kind, "write " + shown.string() + ": " + e.text, e.os_code));
  }
  // Closed here, not by the holder: a failed close can mean lost writes.
  if (::close(fd.release()) != 0) return std::unexpected(IoError::from_errno(errno, "close " + shown.string()));
  return {};
}

IoResult<std::string> read_regular_at(int dir, const char* name, const std::filesystem::path& shown,
                                      int extra_flags, OpenDeadline until) {
  auto fd = open_regular_at(dir, name, O_RDONLY | extra_flags, "open " + shown.string(), "read " + shown.string(),
                            until);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string out;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "read " + shown.string()));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

IoResult<void> rename_at(int dir, const char* from, const char* to, const std::filesystem::path& from_shown,
                         const std::filesystem::path& to_shown) {
  if (::renameat(dir, from, dir, to) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + from_shown.string() + " -> " + to_shown.string()));
  }
  return {};
}

}  // namespace

OpenDeadline deadline_after(std::optional<std::chrono::milliseconds> wait) {
  if (!wait) return std::nullopt;
  return std::chrono::steady_clock::now() + *wait;
}

IoResult<Fd> open_regular_at(int dir, const char* name, int flags, const std::string& opening,
                             const std::string& refusing, OpenDeadline until) {
  const auto refused = [&] { return io_error(ErrorKind::InvalidData, refusing + ": not a regular file"); };
  // O_NONBLOCK: opening a FIFO waits for its other end, some devices wait
  // too. O_NOCTTY: a terminal put there must not become the broker's.
  Fd fd;
  for (auto pause = kLeasePauseFirst;; pause = std::min(2 * pause, kLeasePauseMost)) {
    fd = Fd(::openat(dir, name, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kPrivateFile));
    if (fd.valid()) break;
    const int code = errno;
    // Only what is not a regular file gives ENXIO: a FIFO opened for writing
    // without a reader, a socket, a device without a driver.
    if (code == ENXIO) return refused();
    // Another process's lease: this open has begun its break (the holder is
    // signalled), where a plain open would wait for it to end.
    if (!under_lease(code, dir, name, flags)) return std::unexpected(IoError::from_errno(code, opening));
    const auto at = std::chrono::steady_clock::now();
    if (until && at >= *until) return io_error(ErrorKind::TimedOut, refusing + ": held by another");
    std::this_thread::sleep_for(until ? std::min<std::chrono::steady_clock::duration>(pause, *until - at) : pause);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno, opening));
  if (!S_ISREG(st.st_mode)) return refused();
  // On a regular file O_NONBLOCK changes no read, write or flock; cleared
  // all the same so that holders need not know it was there.
  if (const int now = ::fcntl(fd.get(), F_GETFL); now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno, opening));
  }
  return fd;
}

IoResult<void> write_private_file(const std::filesystem::path& path, std::string_view contents) {
  return write_private_at(AT_FDCWD, path.c_str(), path, contents, 0, std::nullopt);
}

IoResult<std::string> read_regular_file(const std::filesystem::path& path) {
  return read_regular_at(AT_FDCWD, path.c_str(), path, 0, std::nullopt);
}

IoResult<std::FILE*> open_private_append(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFile));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  std::FILE* file = ::fdopen(fd.get(), "a");
  if (file == nullptr) return std::unexpected(IoError::from_errno(errno));
  (void)fd.release();  // the stream owns it now
  return file;
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

IoResult<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path built;
  for (const std::filesystem::path& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), kPrivateDir) == 0) continue;
    const int code = errno;
    if (code == EEXIST) {
      std::error_code ec;
      if (std::filesystem::is_directory(built, ec)) continue;
      return std::unexpected(IoError::from_errno(ENOTDIR, "create folder " + built.string()));
    }
    return std::unexpected(IoError::from_errno(code, "create folder " + built.string()));
  }
  return {};
}

void restrict_to_owner(const std::filesystem::path& dir) { (void)::chmod(dir.c_str(), kPrivateDir); }

IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_at(AT_FDCWD, from.c_str(), to.c_str(), from, to);
}

IoResult<void> link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> unlink(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<Dir> Dir::open(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  return Dir(std::move(fd), path);
}

IoResult<Dir> Dir::open_below(const std::filesystem::path& relative) const {
  std::filesystem::path shown = path_;
  const auto leaves = [&] {
    return io_error(ErrorKind::InvalidData, "open " + shown.string() + ": leaves " + path_.string());
  };
  if (relative.has_root_path()) {
    shown /= relative;
    return leaves();
  }
  // A handle of its own on this folder to start from.
  Fd at(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return std::unexpected(IoError::from_errno(errno, "open " + shown.string()));
  for (const std::filesystem::path& part : relative) {
    if (part.empty() || part == ".") continue;
    shown /= part;
    if (part == "..") return leaves();
    Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int code = errno;
      // With O_DIRECTORY a link is refused as "not a directory": tell it apart.
      struct stat st{};
      if (code == ENOTDIR && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return io_error(ErrorKind::InvalidData, "open " + shown.string() + ": a link, not followed");
      }
      return std::unexpected(IoError::from_errno(code, "open " + shown.string()));
    }
    at = std::move(next);
  }
  return Dir(std::move(at), path_ / relative);
}

const char* Dir::checked(const std::string& name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    fatal("not a file name in " + path_.string() + ": \"" + name + "\"");
  }
  return name.c_str();
}

IoResult<std::string> Dir::read_regular_file(const std::string& name, OpenDeadline until) const {
  return read_regular_at(fd_.get(), checked(name), path_ / name, O_NOFOLLOW, until);
}

IoResult<void> Dir::write_private_file(const std::string& name, std::string_view contents,
                                       OpenDeadline until) const {
  return write_private_at(fd_.get(), checked(name), path_ / name, contents, O_NOFOLLOW, until);
}

IoResult<void> Dir::rename(const std::string& from, const std::string& to) const {
  return rename_at(fd_.get(), checked(from), checked(to), path_ / from, path_ / to);
}

IoResult<void> Dir::unlink(const std::string& name) const {
  if (::unlinkat(fd_.get(), checked(name), 0) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  auto fd = open_regular_at(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT, path.string(), path.string(),
                            std::nullopt);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(IoError::from_errno(errno, path.string()));
  return AppendFile(std::move(*fd), path, static_cast<std::uint64_t>(st.st_size));
}

IoResult<void> AppendFile::append_synced(std::span<const std::byte> bytes) const {
  if (auto w = write_all(fd_.get(), bytes); !w) return w;
  if (::fdatasync(fd_.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> AppendFile::truncate(std::uint64_t length) const {
  if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
    return std::unexpected(IoError::from_errno(errno, path_.string()));
  }
  return {};
}

}  // namespace qel::platform::fs
