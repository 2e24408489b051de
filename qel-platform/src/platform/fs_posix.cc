#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "platform/stream.h"

namespace qel::platform::fs {

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;
constexpr std::size_t kReadChunk = 8192;  // bytes per read

}  // namespace

IoResult<void> write_private_file(const std::filesystem::path& path, std::string_view contents) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno, "create " + path.string()));
  if (auto w = write_all(fd.get(), std::as_bytes(std::span(contents)), FdKind::Other); !w) {
    const IoError& e = w.error();
    return std::unexpected(IoError(e.kind, "write " + path.string() + ": " + e.text, e.os_code));
  }
  // Closed here, not by the holder: a failed close can mean lost writes.
  if (::close(fd.release()) != 0) return std::unexpected(IoError::from_errno(errno, "close " + path.string()));
  return {};
}

IoResult<std::string> read_regular_file(const std::filesystem::path& path) {
  // Non-blocking open: a FIFO without a writer must not hang the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno, "read " + path.string()));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "read " + path.string() + ": not a regular file"));
  }
  std::string out;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "read " + path.string()));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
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
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + from.string() + " -> " + to.string()));
  }
  return {};
}

IoResult<void> link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> unlink(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  const auto failed = [&] { return std::unexpected(IoError::from_errno(errno, path.string())); };
  // Opened without blocking: a FIFO put there would wait for a reader.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kPrivateFile));
  if (!fd.valid()) return failed();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed();
  if (!S_ISREG(st.st_mode)) return io_error(ErrorKind::InvalidData, path.string() + ": not a regular file");
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failed();
  }
  return AppendFile(std::move(fd), path, static_cast<std::uint64_t>(st.st_size));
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
