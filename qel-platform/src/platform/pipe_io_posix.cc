/*
 * Implements the pipe writes and line reads declared in pipe_io.h. Both write_all_pipe overloads
 * share one helper that blocks SIGPIPE on the calling thread for the whole write and loops until
 * every byte is out; given a time limit, it polls for room on EAGAIN until one deadline passes.
 * LineReader reads 4096-byte chunks into a buffer and hands out one line per call, keeping the
 * rest for the next call.
 */
#include "platform/pipe_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace qel::platform {

namespace {

IoResult<void> write_all_pipe_impl(int fd, std::span<const std::byte> buf,
                                   std::optional<std::chrono::milliseconds> max_wait) {
  // Block SIGPIPE on this thread only; a SIGPIPE raised by our write stays
  // pending and is taken off again below, so no other thread ever sees it.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // Notes whether a SIGPIPE was already pending, so that below only one raised by this write is
  // consumed and an earlier one stays for its owner.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  // One deadline covers every retry, so the total wait stays bounded; without max_wait it is never
  // read, because the EAGAIN branch needs max_wait.
  const auto deadline = std::chrono::steady_clock::now() + max_wait.value_or(std::chrono::milliseconds(0));
  IoResult<void> result;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && max_wait) {
      // Rounded up, so 0.4 ms left becomes a 1 ms poll rather than a zero-timeout busy loop.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = io_error(ErrorKind::TimedOut, "timed out writing to pipe");
        break;
      }
      struct pollfd p {fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      // A poll timeout or wake-up just loops back to retry the write and recheck the deadline.
      if (r < 0 && errno != EINTR) {
        result = std::unexpected(IoError::from_errno(errno, "poll"));
        break;
      }
      continue;
    }
    if (err == EPIPE && !was_pending) {
      const struct timespec zero {};
      // A zero timeout never blocks; taking the signal off before the old mask is restored keeps
      // it from being delivered when unblocked.
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    result = std::unexpected(IoError::from_errno(err));
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

}  // namespace

IoResult<void> write_all_pipe(int fd, std::span<const std::byte> buf) {
  return write_all_pipe_impl(fd, buf, std::nullopt);
}

IoResult<void> write_all_pipe(int fd, std::span<const std::byte> buf, std::chrono::milliseconds max_wait) {
  return write_all_pipe_impl(fd, buf, max_wait);
}

IoResult<void> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(IoError::from_errno(errno, "fcntl"));
  }
  return {};
}

IoResult<std::optional<std::string>> LineReader::next_line() {
  for (;;) {
    std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // After a zero-byte read, leftover bytes without "\n" come out once, then every later call
    // gives nullopt.
    if (eof_) {
      if (pending_.empty()) return std::optional<std::string>{};
      return std::exchange(pending_, std::string());
    }
    char chunk[4096];
    auto n = read_some(fd_, std::as_writable_bytes(std::span(chunk)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      pending_.append(chunk, *n);
    }
  }
}

}  // namespace qel::platform
