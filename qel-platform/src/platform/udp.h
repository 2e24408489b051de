// A datagram socket connected to one peer, for short request-and-answer
// exchanges: the kernel hands over only that peer's datagrams, and every
// wait has a deadline. Owns: resolving the peer (IPv4 only), the socket and
// its time-outs. Does not own: what the datagrams say or how often to ask.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform {

class ConnectedUdp {
 public:
  // An IPv4 socket bound to a port of the system's choice and connected to
  // the first IPv4 address of `host` (a name or a literal) at `port`; a
  // send waits up to `send_timeout`. Name resolution has no bound of its own.
  // Errors "udp socket", "udp bind", "udp time-out", "resolve {host}:{port}",
  // "connect {host}:{port}", each followed by the system's text.
  [[nodiscard]] static IoResult<ConnectedUdp> connect(const std::string& host, const std::string& port,
                                                      std::chrono::milliseconds send_timeout);

  // Sends `datagram` whole; a short send is an error ("udp send: short").
  [[nodiscard]] IoResult<void> send(std::span<const std::uint8_t> datagram) const;

  // The next datagram from the peer, cut to `buf` (its length returned).
  // ErrorKind::TimedOut once `deadline` has passed without one; other errors
  // (the peer's port refused, ECONNREFUSED) end the wait at once.
  [[nodiscard]] IoResult<std::size_t> recv_until(std::span<std::uint8_t> buf,
                                                 std::chrono::steady_clock::time_point deadline) const;

 private:
  explicit ConnectedUdp(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace qel::platform
