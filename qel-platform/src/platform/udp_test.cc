#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The peer: a UDP socket on a loopback port of the system's choice.
class Peer {
 public:
  Peer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = std::to_string(ntohs(a.sin_port));
  }
  const std::string& port() const { return port_; }
  // The next datagram and who sent it (blocks; the tests send first).
  std::string recv(sockaddr_in& from) const {
    char buf[512];
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
  void send_to(const sockaddr_in& to, std::string_view bytes) const {
    ASSERT_EQ(::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  Fd fd_;
  std::string port_;
};

std::span<const std::uint8_t> u8_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ConnectedUdp, ExchangesDatagramsAndCutsALongOneToTheBuffer) {
  Peer peer;
  auto sock = ConnectedUdp::connect("127.0.0.1", peer.port(), 1s);
  ASSERT_TRUE(sock) << sock.error().text;
  ASSERT_TRUE(sock->send(u8_of("ping")));
  sockaddr_in from{};
  EXPECT_EQ(peer.recv(from), "ping");
  peer.send_to(from, "pong");
  peer.send_to(from, "a longer answer");
  std::array<std::uint8_t, 8> buf{};
  auto n = sock->recv_until(buf, Clock::now() + 10s);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "pong");
  n = sock->recv_until(buf, Clock::now() + 10s);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "a longer");
}

// Another sender's datagram never arrives: the wait ends at the deadline.
TEST(ConnectedUdp, OnlyThePeersDatagramsArriveAndTheWaitEndsAtTheDeadline) {
  Peer peer, stranger;
  auto sock = ConnectedUdp::connect("127.0.0.1", peer.port(), 1s);
  ASSERT_TRUE(sock) << sock.error().text;
  ASSERT_TRUE(sock->send(u8_of("ping")));
  sockaddr_in from{};
  ASSERT_EQ(peer.recv(from), "ping");
  stranger.send_to(from, "not from the peer");
  std::array<std::uint8_t, 64> buf{};
  auto n = sock->recv_until(buf, Clock::now() + 50ms);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), IoError(ErrorKind::TimedOut, "udp receive: timed out"));
  // A deadline already passed does not wait at all.
  n = sock->recv_until(buf, Clock::now() - 1s);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::TimedOut);
}

// A port nobody listens on answers with a refusal, which ends the wait at
// once rather than at the deadline.
TEST(ConnectedUdp, ARefusedPortEndsTheWait) {
  std::string closed_port;
  {
    Peer gone;
    closed_port = gone.port();
  }
  auto sock = ConnectedUdp::connect("127.0.0.1", closed_port, 1s);
  ASSERT_TRUE(sock) << sock.error().text;
  ASSERT_TRUE(sock->send(u8_of("ping")));
  std::array<std::uint8_t, 64> buf{};
  auto n = sock->recv_until(buf, Clock::now() + 60s);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().os_code, ECONNREFUSED);
  EXPECT_EQ(n.error().text, "udp receive: Connection refused");
}

// The socket is IPv4: an IPv6 literal has no address it could reach
// (resolved locally, without asking any server).
TEST(ConnectedUdp, AnIpv6PeerIsNotResolved) {
  auto sock = ConnectedUdp::connect("::1", "123", 1s);
  ASSERT_FALSE(sock);
  EXPECT_EQ(sock.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(sock.error().text.starts_with("resolve ::1:123: ")) << sock.error().text;
}

}  // namespace
}  // namespace qel::platform
