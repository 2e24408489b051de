// A connected byte stream over one file descriptor (a local socket, one end
// of a socket pair, a pipe end), and the owned descriptor beneath it.
// Owns: blocking exact reads and whole writes with EINTR handled. Does not
// own: framing (daemon/codec.h) or how the descriptor was obtained
// (platform/local_socket.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "proto/error.h"

namespace qel::platform {

// Owns one descriptor; closes it on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Blocks until a read would not block (data, end of stream or an error).
// EINTR is retried.
void wait_readable(int fd);
// Reads up to buf.size() bytes; 0 means end of stream. EINTR is retried.
IoResult<std::size_t> read_some(int fd, std::span<std::byte> buf);
// Reads exactly buf.size() bytes; an early end is ErrorKind::UnexpectedEof.
IoResult<void> read_exact(int fd, std::span<std::byte> buf);
// As read_exact, but fails with ErrorKind::TimedOut once `deadline` has
// passed, however the bytes trickle in.
IoResult<void> read_exact_until(int fd, std::span<std::byte> buf,
                                std::chrono::steady_clock::time_point deadline);

// What a descriptor is, for writing: sockets take send() with MSG_NOSIGNAL (a
// closed peer is an error, not a signal), anything else write().
enum class FdKind { Unknown, Socket, Other };
// The kind of an open descriptor (one fstat).
FdKind fd_kind(int fd);

// Writes all of buf. With FdKind::Unknown the kind is found out on the first
// call (a failing send() on anything but a socket); holders that write often
// learn it once with fd_kind() and pass it.
IoResult<void> write_all(int fd, std::span<const std::byte> buf, FdKind kind = FdKind::Unknown);
// Writes every part, in order, with as few system calls as the descriptor
// takes (one gathered write when it takes them all).
IoResult<void> write_all_gathered(int fd, std::span<const std::span<const std::byte>> parts, FdKind kind);

// A shared, connected stream. Copies of a Stream (and its halves) share the
// descriptor, which closes when the last of them is gone.
class Stream {
 public:
  Stream() = default;
  explicit Stream(Fd fd) : fd_(std::make_shared<Fd>(std::move(fd))), kind_(fd_kind(fd_->get())) {}

  int fd() const { return fd_ ? fd_->get() : -1; }
  bool valid() const { return fd_ && fd_->valid(); }

  void wait_readable() const { platform::wait_readable(fd()); }
  IoResult<std::size_t> read_some(std::span<std::byte> buf) const { return platform::read_some(fd(), buf); }
  IoResult<void> read_exact(std::span<std::byte> buf) const { return platform::read_exact(fd(), buf); }
  IoResult<void> read_exact_until(std::span<std::byte> buf,
                                  std::chrono::steady_clock::time_point deadline) const {
    return platform::read_exact_until(fd(), buf, deadline);
  }
  IoResult<void> write_all(std::span<const std::byte> buf) const { return platform::write_all(fd(), buf, kind_); }
  IoResult<void> write_all_gathered(std::span<const std::span<const std::byte>> parts) const {
    return platform::write_all_gathered(fd(), parts, kind_);
  }

  // Ends both directions for every holder: a reader blocked on this stream
  // (here or in the peer) sees end of stream.
  void shutdown() const;
  // Ends only the sending direction: the peer reads end of stream.
  void shutdown_write() const;

  // A write that can make no progress for this long fails (ErrorKind::TimedOut)
  // instead of blocking forever on a peer that stopped reading.
  IoResult<void> set_send_timeout(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<Fd> fd_;
  FdKind kind_ = FdKind::Unknown;  // learned once, when the stream is made
};

// Two connected streams (a Unix socket pair), both close-on-exec.
IoResult<std::pair<Stream, Stream>> stream_pair();

}  // namespace qel::platform
