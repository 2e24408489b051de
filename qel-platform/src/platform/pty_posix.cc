#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace qel::platform {

namespace {
winsize to_winsize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  return ws;
}
}  // namespace

IoResult<PtyPair> open_pty(PtySize size) {
  // posix_openpt rather than openpty: the descriptors are close-on-exec from
  // the start, so a child started by another thread never inherits them.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return std::unexpected(IoError::from_errno(errno, "posix_openpt"));
  if (::grantpt(master.get()) != 0) return std::unexpected(IoError::from_errno(errno, "grantpt"));
  if (::unlockpt(master.get()) != 0) return std::unexpected(IoError::from_errno(errno, "unlockpt"));
  char name[128];
  if (int e = ::ptsname_r(master.get(), name, sizeof name); e != 0) {
    return std::unexpected(IoError::from_errno(e, "ptsname"));
  }
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return std::unexpected(IoError::from_errno(errno, name));
  winsize ws = to_winsize(size);
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) {
    return std::unexpected(IoError::from_errno(errno, "failed to set the terminal size"));
  }
  return PtyPair{PtyMaster(std::move(master)), PtySlave(std::move(slave))};
}

IoResult<void> PtyMaster::resize(PtySize size) {
  winsize ws = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) {
    return std::unexpected(IoError::from_errno(errno, "failed to set the terminal size"));
  }
  return {};
}

IoResult<PtyReader> PtyMaster::clone_reader() const {
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "failed to clone the pty reader"));
  return PtyReader(Fd(fd));
}

IoResult<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return io_error(ErrorKind::Other, "the pty writer was already taken");
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "failed to take the pty writer"));
  writer_taken_ = true;
  return PtyWriter(Fd(fd));
}

IoResult<std::size_t> PtyReader::read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Linux reports EIO on the master once every holder of the slave side
    // has closed it, and only after the buffered output has been read.
    if (errno == EIO) return 0;
    return std::unexpected(IoError::from_errno(errno));
  }
}

bool PtyReader::wait_readable(std::chrono::microseconds limit) const {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  ts.tv_nsec = static_cast<long>(limit.count() % 1'000'000) * 1000;
  pollfd p{fd_.get(), POLLIN, 0};
  const int n = ::ppoll(&p, 1, &ts, nullptr);
  // A failed wait leaves the fault to the read that follows; an interrupted
  // one counts as nothing come.
  if (n < 0) return errno != EINTR;
  return n > 0;
}

IoResult<void> PtyWriter::write_all(std::span<const std::byte> bytes) {
  // A terminal, never a socket: straight to write().
  return platform::write_all(fd_.get(), bytes, FdKind::Other);
}

IoResult<std::size_t> PtyWriter::write_now(std::span<const std::byte> bytes) {
  // The description is shared with the blocking reader and writer, so it is
  // non-blocking only for this one write.
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return std::unexpected(IoError::from_errno(errno, "pty flags"));
  if (::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(IoError::from_errno(errno, "pty flags"));
  }
  ssize_t n;
  do {
    n = ::write(fd_.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  (void)::fcntl(fd_.get(), F_SETFL, flags);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (err == EAGAIN || err == EWOULDBLOCK) return std::size_t{0};
  return std::unexpected(IoError::from_errno(err, "pty write"));
}

IoResult<Child> PtySlave::spawn(const Command& command) const {
  SpawnOptions options;
  options.stdin_fd = options.stdout_fd = options.stderr_fd = fd_.get();
  options.new_session = true;
  options.controlling_tty = fd_.get();
  return platform::spawn(command, options);
}

}  // namespace qel::platform
