/*
 * Opens a connected IPv4 datagram socket and runs its sends and deadline-bound receives on POSIX
 * sockets. connect creates and binds the socket, sets the send time-out once, resolves the peer
 * and connects, then hands the descriptor to the object. send and recv_until share that
 * descriptor. recv_until resets the receive time-out on every attempt from the time still left, so
 * the socket's receive time-out always reflects the latest call.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace qel::platform {

namespace {

// A zero timeval means "wait forever"; the smallest real bound is 1 us.
bool set_timeout(int fd, int option, std::chrono::microseconds t) {
  // Negative or zero bounds become 1 us; for example 1500 ms arrives as 1,500,000 us and splits
  // into tv_sec 1 and tv_usec 500000.
  const auto us = std::max<std::int64_t>(t.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

IoResult<ConnectedUdp> ConnectedUdp::connect(const std::string& host, const std::string& port,
                                             std::chrono::milliseconds send_timeout) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::unexpected(IoError::from_errno(errno, "udp socket"));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  // Port 0 on INADDR_ANY lets the system pick the local port before connect fixes the peer.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(IoError::from_errno(errno, "udp bind"));
  }
  // Only the send time-out is set here; the receive time-out is set by each recv_until call.
  if (!set_timeout(sock.get(), SO_SNDTIMEO, send_timeout)) {
    return std::unexpected(IoError::from_errno(errno, "udp time-out"));
  }
  // The socket is IPv4, so only IPv4 answers can be sent to; asking for
  // those keeps a name whose first answer is IPv6 usable.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // A resolver failure is reported as NotFound with gai_strerror's text, not errno; an empty
  // result gets the text "no address".
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0 || found == nullptr) {
    return io_error(ErrorKind::NotFound,
                    "resolve " + host + ":" + port + ": " + (rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  // From here on, every return frees the address list, including the connect failure below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
  // Connected: the kernel hands over only datagrams from the peer's
  // address and port.
  if (::connect(sock.get(), found->ai_addr, found->ai_addrlen) != 0) {
    // Only the first address returned is tried; its failure ends connect with no fallback to later
    // ones.
    return std::unexpected(IoError::from_errno(errno, "connect " + host + ":" + port));
  }
  return ConnectedUdp(std::move(sock));
}

IoResult<void> ConnectedUdp::send(std::span<const std::uint8_t> datagram) const {
  // A blocking send that outlasts SO_SNDTIMEO fails with EAGAIN, which from_errno maps to
  // TimedOut.
  const ssize_t n = ::send(fd_.get(), datagram.data(), datagram.size(), 0);
  if (n < 0) return std::unexpected(IoError::from_errno(errno, "udp send"));
  // A send that reports fewer bytes than asked is an error of kind Other, with no retry of the
  // rest.
  if (static_cast<std::size_t>(n) != datagram.size()) return io_error(ErrorKind::Other, "udp send: short");
  return {};
}

IoResult<std::size_t> ConnectedUdp::recv_until(std::span<std::uint8_t> buf,
                                               std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    // Recomputed on each pass, so a retry after EINTR never waits past the original deadline.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return io_error(ErrorKind::TimedOut, "udp receive: timed out");
    // Rounding up keeps a sub-microsecond remainder from becoming zero; for example 2.5 ms left
    // becomes 2500 us.
    if (!set_timeout(fd_.get(), SO_RCVTIMEO, std::chrono::ceil<std::chrono::microseconds>(left))) {
      return std::unexpected(IoError::from_errno(errno, "udp time-out"));
    }
    // A datagram longer than buf is cut to buf's size and the rest is dropped; the return value
    // counts only the bytes copied.
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    // An empty datagram returns 0, which is a success, not a time-out.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The receive time-out running out gives the same TimedOut error as a deadline already passed.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return io_error(ErrorKind::TimedOut, "udp receive: timed out");
    // On a connected socket, a refusal from the peer's port surfaces here as ECONNREFUSED and ends
    // the wait at once.
    return std::unexpected(IoError::from_errno(errno, "udp receive"));
  }
}

}  // namespace qel::platform
