// Network host benchmark on loopback: one stream between two brokers, each
// with its own network host, in two processes, through the full path (client
// -> broker -> QUIC -> broker -> client, frames and base64 at both ends), set
// beside the QUIC layer's own one-stream figure from the same run.
// Usage: kUsage below, which --help prints.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/b64.h"
#include "daemon/broker.h"
#include "daemon/codec.h"
#include "daemon/nethost.h"
#include "daemon/nethost_state.h"
#include "daemon/transport.h"
#include "net/endpoint.h"
#include "bench_args.h"
#include "cleanup.h"
#include "quic_bulk.h"

using namespace qel;
using namespace qel::bench;

namespace {

constexpr std::string_view kProg = "net_bench";

constexpr std::string_view kUsage =
    "usage: net_bench [MiB]\n"
    "  MiB  sent on one stream, through the QUIC layer alone and through two brokers [256]\n";

// In the receiving process too: there it leaves its parent's folder alone.
[[noreturn]] void die(const std::string& what) { benchcleanup::fail(what); }

void put(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("pipe write");
}

// One line from a pipe (without its end).
std::string get_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::shared_ptr<NetHost> must_build_host() {
  auto host = NetHost::build(NetHostConfig(identity::generate_secret_key()));
  if (!host) die("host: " + host.error().text);
  return *host;
}

BrokerPtr must_serve(const std::string& name, std::shared_ptr<NetHost> host) {
  const auto journal = std::filesystem::path(std::getenv("QEL_HOME")) / (name + ".log");
  auto broker = Broker::bind_with_net(name, journal, std::move(host));
  if (!broker) die("broker: " + broker.error().text);
  benchcleanup::detached([b = *broker] { (void)Broker::serve(b); });
  return *broker;
}

platform::Stream must_connect(const std::string& name) {
  auto s = transport::connect(name);
  if (!s) die("connect: " + s.error().text);
  if (!codec::write_frame(
          *s, Envelope::make("hello", Json{{"protocol_version", 1}, {"role", "brain"}}))) {
    die("hello");
  }
  return std::move(*s);
}

void must_send(const platform::Stream& s, const std::string& kind, Json payload) {
  if (!codec::write_frame(s, Envelope::make(kind, std::move(payload)))) die("send " + kind);
}

Envelope must_read(const platform::Stream& s, const std::string& kind) {
  auto env = codec::read_frame(s);
  if (!env) die("read: " + env.error().text);
  if (env->kind != kind)
    die(fmt::format("wanted {}, got {} {}", kind, env->kind, env->payload.dump()));
  return std::move(*env);
}

// Accepting mesh connections is the host's owner's job: adopt every one.
quic::Task<void> adopt_all(quic::Endpoint ep, NetHostSharedPtr shared) {
  for (;;) {
    auto conn = co_await ep.accept(std::string(endpoint::MESH_ALPN));
    if (!conn) co_return;
    (void)nethost::register_conn(shared, *conn, {}, ConnOrigin::Adopted);
  }
}

// The receiving process: broker B with its host and one subscribed client,
// which decodes every chunk. Reports the bytes received.
[[noreturn]] void receiver(int to_parent, int from_parent) {
  auto host = must_build_host();
  quic::spawn_detached(host->shared()->ex, adopt_all(host->endpoint(), host->shared()));
  auto broker = must_serve("net-bench-b", host);
  put(to_parent, host->endpoint_addr().dump() + "\n");
  auto client = must_connect("net-bench-b");
  if (get_line(from_parent) != "first byte sent") die("parent");
  std::uint64_t stream_id = 0;
  for (bool found = false; !found;) {
    must_send(client, "net-streams", nullptr);
    const auto reply = must_read(client, "net-streams-reply");
    for (const auto& s : reply.payload["streams"]) {
      stream_id = s["stream_id"].get<std::uint64_t>();
      found = true;
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  must_send(client, "net-stream-subscribe", Json{{"stream_id", stream_id}, {"from_seq", 0}});
  put(to_parent, "subscribed\n");
  std::uint64_t received = 0;
  for (;;) {
    auto env = codec::read_frame(client);
    if (!env) die("receiver read: " + env.error().text);
    if (env->kind == "net-stream-eof") break;
    if (env->kind != "net-stream-data") die("receiver got " + env->kind);
    auto bytes = b64::decode(env->payload["data_b64"].get<std::string>());
    if (!bytes) die("base64");
    received += bytes->size();
  }
  put(to_parent, fmt::format("{}\n", received));
  std::_Exit(0);  // the host's runtime and the broker go with the process
}

// `bytes` from a client of broker A to a client of broker B.
BulkFigure full_path(std::size_t bytes) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) die("pipe");
  const double cpu_before = cpu_seconds();
  const pid_t pid = benchcleanup::fork_helper();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    receiver(up[1], down[0]);
  }
  benchcleanup::Helper child(pid);
  ::close(up[1]);
  ::close(down[0]);
  // Empty when the receiver failed: it has said why.
  const auto json = Json::parse(get_line(up[0]), nullptr, false);
  if (json.is_discarded()) die("the receiving broker did not start");
  auto to = quic::endpoint_addr_from_json(json);
  if (!to) die("peer address");

  auto host = must_build_host();
  auto broker = must_serve("net-bench-a", host);
  auto client = must_connect("net-bench-a");
  must_send(client, "net-dial", Json{{"addr", quic::to_json(*to)}});
  const auto conn = must_read(client, "net-dialed").payload["conn_id"].get<std::uint64_t>();
  must_send(client, "net-stream-open", Json{{"conn_id", conn}});
  const auto stream =
      must_read(client, "net-stream-opened").payload["stream_id"].get<std::uint64_t>();
  // The peer learns of the stream at its first byte; the receiver subscribes
  // before the timed part.
  must_send(client, "net-stream-send",
            Json{{"stream_id", stream}, {"data_b64", b64::encode("go")}});
  put(down[1], "first byte sent\n");
  if (get_line(up[0]) != "subscribed") die("receiver");

  // Encoded once: the sending client's own cost is not the path's.
  const std::string block(kWrite, 'z');
  auto frame = codec::encode_frame(Envelope::make(
      "net-stream-send", Json{{"stream_id", stream}, {"data_b64", b64::encode(block)}}));
  if (!frame) die("encode");
  const auto t = bench::Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += kWrite) {
    if (!client.write_all(std::as_bytes(std::span(*frame)))) die("send");
  }
  must_send(client, "net-stream-send",
            Json{{"stream_id", stream}, {"data_b64", ""}, {"finish", true}});
  const auto received = get_line(up[0]);
  const double secs = ms_since(t) / 1000;
  (void)child.wait();
  const double cpu = cpu_seconds() - cpu_before;
  if (received != std::to_string(bytes + 2)) die("receiver got " + received + " bytes");
  return figure(bytes, secs, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  benchcleanup::start();
  benchargs::help_if_asked(argc, argv, kUsage);
  if (argc > 2) benchargs::too_many(kProg, argv[2], "the only one is MiB");
  const auto mib = std::size_t(argc > 1 ? benchargs::whole(kProg, "MiB", argv[1], 1, 65536) : 256);
  benchcleanup::run([&] {
    // Private folders for the sockets and the journals, set before the runtimes' threads.
    auto home = benchcleanup::private_home("qel-net-bench-");
    if (!home) die(home.error());

    // Both fork before any runtime thread exists in this process.
    const auto quic = quic_bulk(mib << 20);
    const auto full = full_path(mib << 20);
    fmt::print("one stream, two processes, {} MiB:\n", mib);
    fmt::print("  QUIC layer alone:  {:7.1f} MB/s  {:6.2f} CPU s/GB\n", quic.mbps,
               quic.cpu_s_per_gb);
    fmt::print(
        "  broker full path:  {:7.1f} MB/s  {:6.2f} CPU s/GB  ({:.2f} of the QUIC throughput)\n",
        full.mbps, full.cpu_s_per_gb, quic.mbps > 0 ? full.mbps / quic.mbps : 0);
  });
}
