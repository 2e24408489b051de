/*
 * Implements the POSIX side of platform/stream.h. Reads loop on read(2) and retry EINTR, and
 * read_exact and read_exact_until build on read_some. Writes use send with MSG_NOSIGNAL for
 * sockets and write or writev otherwise, chosen by FdKind, and gathered writes send up to IOV_MAX
 * parts per call. Stream's shutdown and timeout calls act on the descriptor that all its copies
 * share. stream_pair builds two Streams from an AF_UNIX socket pair.
 */
#include "platform/stream.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace qel::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // poll's result is not inspected. On readiness, POLLHUP, POLLERR or a non-EINTR error it returns
  // alike, and the caller's next read reports the outcome.
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

IoResult<std::size_t> read_some(int fd, std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // 0 means end of stream, and it is also what an empty buf gives.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<void> read_exact(int fd, std::span<std::byte> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = read_some(fd, buf.subspan(done));
    if (!n) return std::unexpected(n.error());
    // For a 5-byte buf whose peer sends 3 bytes and closes, this returns UnexpectedEof with those
    // 3 bytes already in buf.
    if (*n == 0) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    done += *n;
  }
  return {};
}

IoResult<void> read_exact_until(int fd, std::span<std::byte> buf,
                                std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // Rounding up keeps a remaining 0.4 ms as a 1 ms poll instead of a 0 ms one that would report
    // the deadline as passed too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return io_error(ErrorKind::TimedOut, "read deadline passed");
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // The 60 s cap keeps the int cast from overflowing for far deadlines. A capped poll that times
    // out just loops back to the deadline check.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "poll"));
    }
    if (ready == 0) continue;  // the deadline is checked again above
    auto n = read_some(fd, buf.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    done += *n;
  }
  return {};
}

FdKind fd_kind(int fd) {
  struct stat st{};
  // A negative fd or a failed fstat gives Unknown, so write_all falls back to probing.
  if (fd < 0 || ::fstat(fd, &st) != 0) return FdKind::Unknown;
  return S_ISSOCK(st.st_mode) ? FdKind::Socket : FdKind::Other;
}

IoResult<void> write_all(int fd, std::span<const std::byte> buf, FdKind kind) {
  // Unknown: try send() first and fall back to write() on ENOTSOCK.
  bool sock = kind != FdKind::Other;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = sock ? ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL)
                     : ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only an Unknown kind falls back to write(). A descriptor declared as Socket that is not
      // one returns ENOTSOCK.
      if (sock && kind == FdKind::Unknown && errno == ENOTSOCK) {
        sock = false;
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    // A write that makes no progress is treated as a broken pipe rather than retried forever.
    if (n == 0) return io_error(ErrorKind::BrokenPipe, "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> write_all_gathered(int fd, std::span<const std::span<const std::byte>> parts, FdKind kind) {
  // The kind is found once, up front, so each batch does not probe as write_all does.
  if (kind == FdKind::Unknown) kind = fd_kind(fd);
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
  std::size_t next = 0;  // first part not yet in iov
  while (next < parts.size() || !iov.empty()) {
    while (next < parts.size() && iov.size() < IOV_MAX) {
      const auto& p = parts[next++];
      if (!p.empty()) iov.push_back(iovec{const_cast<std::byte*>(p.data()), p.size()});
    }
    // Reached when every remaining part was empty.
    if (iov.empty()) break;
    ssize_t n;
    if (kind == FdKind::Socket) {
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = iov.size();
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return io_error(ErrorKind::BrokenPipe, "failed to write whole buffer");
    // Drop what was written; a part cut short stays at the front.
    auto left = static_cast<std::size_t>(n);
    std::size_t i = 0;
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(i));
    if (left > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return {};
}

void Stream::shutdown() const {
  if (valid()) ::shutdown(fd(), SHUT_RDWR);
}

IoResult<void> Stream::set_send_timeout(std::chrono::milliseconds timeout) const {
  // For 1500 ms this gives 1500000 µs, that is tv_sec 1 and tv_usec 500000. A zero timeout makes
  // sends block with no limit.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{.tv_sec = static_cast<time_t>(us / 1'000'000),
             .tv_usec = static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(IoError::from_errno(errno, "setsockopt SO_SNDTIMEO"));
  }
  return {};
}

void Stream::shutdown_write() const {
  if (valid()) ::shutdown(fd(), SHUT_WR);
}

IoResult<std::pair<Stream, Stream>> stream_pair() {
  int fds[2];
  // SOCK_CLOEXEC is set at creation, so a child spawned in between does not inherit either end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(IoError::from_errno(errno, "socketpair"));
  }
  return std::pair{Stream(Fd(fds[0])), Stream(Fd(fds[1]))};
}

}  // namespace qel::platform
