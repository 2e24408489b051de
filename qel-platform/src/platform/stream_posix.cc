#include "platform/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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

IoResult<std::size_t> read_some(int fd, std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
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
    if (*n == 0) return io_error(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    done += *n;
  }
  return {};
}

IoResult<void> read_exact_until(int fd, std::span<std::byte> buf,
                                std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return io_error(ErrorKind::TimedOut, "read deadline passed");
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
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

IoResult<void> write_all(int fd, std::span<const std::byte> buf) {
  // send() with MSG_NOSIGNAL on sockets (a closed peer is an error, not
  // SIGPIPE); write() for anything else, found out on the first call.
  bool sock = true;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = sock ? ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL)
                     : ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (sock && errno == ENOTSOCK) {
        sock = false;
        continue;
      }
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return io_error(ErrorKind::BrokenPipe, "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void Stream::shutdown() const {
  if (valid()) ::shutdown(fd(), SHUT_RDWR);
}

IoResult<void> Stream::set_send_timeout(std::chrono::milliseconds timeout) const {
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
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(IoError::from_errno(errno, "socketpair"));
  }
  return std::pair{Stream(Fd(fds[0])), Stream(Fd(fds[1]))};
}

}  // namespace qel::platform
