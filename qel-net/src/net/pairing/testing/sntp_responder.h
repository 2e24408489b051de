// Test support: an SNTP server on a loopback UDP port. Each reply is built
// here from the packet layout (48 bytes, transmit seconds since 1900 at bytes
// 40..43, big-endian), independently of the code under test. It counts the
// requests it sees.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace qel::pairing::testing {

// A UDP socket bound to an ephemeral loopback port; aborts when it cannot be had.
inline int bind_loopback_udp(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A server's reply of `len` bytes whose transmit seconds are `ntp_secs`.
inline std::vector<std::uint8_t> sntp_reply(std::uint32_t ntp_secs, std::size_t len = 48) {
  std::vector<std::uint8_t> reply(len, 0);
  reply[0] = 0x24;  // version 4, mode 4 (server)
  for (std::size_t i = 0; i < 4 && 40 + i < len; ++i)
    reply[40 + i] = static_cast<std::uint8_t>(ntp_secs >> (24 - 8 * i));
  return reply;
}

class SntpResponder {
 public:
  // Replies with `reply_len` bytes whose transmit seconds are `ntp_secs`.
  SntpResponder(std::uint32_t ntp_secs, std::size_t reply_len = 48) {
    fd_ = bind_loopback_udp(port_);
    reply_ = sntp_reply(ntp_secs, reply_len);
    thread_ = std::thread([this] { serve(); });
  }
  ~SntpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  SntpResponder(const SntpResponder&) = delete;
  SntpResponder& operator=(const SntpResponder&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  // The first byte of the last request.
  int last_first_byte() const { return first_byte_.load(); }
  int last_request_len() const { return request_len_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      request_len_ = static_cast<int>(n);
      first_byte_ = buf[0];
      ++requests_;
      (void)::sendto(fd_, reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> reply_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> first_byte_{-1};
  std::atomic<int> request_len_{0};
  std::thread thread_;
};

// A bound UDP port on loopback that never answers.
class MuteUdp {
 public:
  MuteUdp() { fd_ = bind_loopback_udp(port_); }
  ~MuteUdp() { ::close(fd_); }
  MuteUdp(const MuteUdp&) = delete;
  MuteUdp& operator=(const MuteUdp&) = delete;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// An SNTP server that keeps silent until told to answer: a measurement
// against it waits (up to its own time-out) for as long as the test likes.
class HeldSntpResponder {
 public:
  std::string addr() const { return socket_.addr(); }
  // Waits up to `timeout_ms` for a request; true once one has come.
  bool wait_request(int timeout_ms) {
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    std::uint8_t buf[512];
    from_len_ = sizeof from_;
    return ::recvfrom(socket_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &from_len_) > 0;
  }
  // Answers the last request with `ntp_secs` as its transmit seconds.
  void answer(std::uint32_t ntp_secs) {
    const auto reply = sntp_reply(ntp_secs);
    (void)::sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from_),
                   from_len_);
  }

 private:
  MuteUdp socket_;  // silent until answer()
  sockaddr_in from_{};
  socklen_t from_len_ = 0;
};

}  // namespace qel::pairing::testing
