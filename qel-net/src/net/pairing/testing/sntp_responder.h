// Test support: an SNTP server on a loopback UDP port. Each reply is built
// here from the packet layout (48 bytes; byte 0 leap indicator, version and
// mode; byte 1 stratum; the originate timestamp at bytes 24..31; the transmit
// seconds since 1900 at bytes 40..43, big-endian), independently of the code
// under test. It counts the requests it sees.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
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

// The transmit timestamp of a request (bytes 40..47), zeros when it is short.
inline std::array<std::uint8_t, 8> request_transmit(std::span<const std::uint8_t> request) {
  std::array<std::uint8_t, 8> t{};
  if (request.size() >= 48) std::copy_n(request.begin() + 40, 8, t.begin());
  return t;
}

// A synchronised server's reply of `len` bytes to a request whose transmit
// timestamp was `origin`: leap indicator 0, version 4, mode 4 (server),
// stratum 2, `origin` echoed, transmit seconds `ntp_secs`.
inline std::vector<std::uint8_t> sntp_reply(std::uint32_t ntp_secs, const std::array<std::uint8_t, 8>& origin,
                                            std::size_t len = 48) {
  std::vector<std::uint8_t> reply(48, 0);
  reply[0] = 0x24;  // leap indicator 0, version 4, mode 4 (server)
  reply[1] = 2;     // stratum: synchronised to a primary server
  std::copy(origin.begin(), origin.end(), reply.begin() + 24);
  for (std::size_t i = 0; i < 4; ++i) reply[40 + i] = static_cast<std::uint8_t>(ntp_secs >> (24 - 8 * i));
  reply.resize(len);
  return reply;
}

// One datagram a scripted responder sends, from its own port or from a
// second socket of its own (another sender than the one asked).
struct SntpDatagram {
  std::vector<std::uint8_t> bytes;
  bool from_other_port = false;
  std::chrono::milliseconds delay{0};  // paused before it is sent
};
// The datagrams to send, in order, for one request.
using SntpScript = std::function<std::vector<SntpDatagram>(std::span<const std::uint8_t> request)>;

class SntpResponder {
 public:
  // Replies with `reply_len` bytes whose transmit seconds are `ntp_secs`.
  explicit SntpResponder(std::uint32_t ntp_secs, std::size_t reply_len = 48)
      : SntpResponder([ntp_secs, reply_len](std::span<const std::uint8_t> request) {
          return std::vector<SntpDatagram>{{sntp_reply(ntp_secs, request_transmit(request), reply_len)}};
        }) {}
  // Answers each request with what `script` makes of it.
  explicit SntpResponder(SntpScript script) : script_(std::move(script)) {
    fd_ = bind_loopback_udp(port_);
    std::uint16_t other_port = 0;
    other_fd_ = bind_loopback_udp(other_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SntpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }
  SntpResponder(const SntpResponder&) = delete;
  SntpResponder& operator=(const SntpResponder&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  // The first byte of the last request.
  int last_first_byte() const { return first_byte_.load(); }
  int last_request_len() const { return request_len_.load(); }
  // Datagrams sent so far, over all requests.
  int sent() const { return sent_.load(); }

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
      for (const auto& d : script_(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)))) {
        // Paced in short slices so that the responder stops promptly.
        for (auto left = d.delay; left > std::chrono::milliseconds(0) && !stop_; left -= kSlice) {
          std::this_thread::sleep_for(std::min(left, kSlice));
        }
        if (stop_) break;
        (void)::sendto(d.from_other_port ? other_fd_ : fd_, d.bytes.data(), d.bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
        ++sent_;
      }
    }
  }

  static constexpr std::chrono::milliseconds kSlice{5};

  SntpScript script_;
  int fd_ = -1;
  int other_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> first_byte_{-1};
  std::atomic<int> request_len_{0};
  std::atomic<int> sent_{0};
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
    const ssize_t n = ::recvfrom(socket_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &from_len_);
    if (n <= 0) return false;
    origin_ = request_transmit(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    return true;
  }
  // Answers the last request with `ntp_secs` as its transmit seconds.
  void answer(std::uint32_t ntp_secs) {
    const auto reply = sntp_reply(ntp_secs, origin_);
    (void)::sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from_),
                   from_len_);
  }

 private:
  MuteUdp socket_;  // silent until answer()
  sockaddr_in from_{};
  socklen_t from_len_ = 0;
  std::array<std::uint8_t, 8> origin_{};
};

}  // namespace qel::pairing::testing
