/*
 * Finds a seed holder for a subnet through rendezvous endpoints, then connects to it with the
 * pairing ALPN. Each rendezvous digest is hashed into a key whose public half is an endpoint id.
 * `meet` probes every id in parallel with `probe_task`. A probe connects with the meet ALPN, sends
 * one byte, and reads a 4-byte big-endian length followed by a JSON address. The first probe that
 * returns an address wins, the others are aborted, and errors are tagged as Net or protocol.
 */
#include "net/pairing/meet.h"

#include <sodium.h>

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qel::pairing::meet {

namespace {

using Json = nlohmann::ordered_json;

// A reply body is at most 4096 bytes, but nesting is still bounded: the
// value is copied and destroyed by recursion.
constexpr int kMaxDepth = 128;  // levels of arrays and objects
// Thrown from the parse callback to stop parsing; caught apart from the JSON library's own
// exceptions.
struct TooDeep {};

// A view over the same bytes with no copy, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using ProbeResult = std::expected<quic::EndpointAddr, MeetError>;

}  // namespace

std::string MeetError::detail() const {
  if (auto* n = std::get_if<NetError>(&v_)) return n->text();
  return std::get<std::string>(v_);
}

std::string MeetError::text() const {
  if (kind() == Kind::Net) return fmt::format("rendezvous meet: {}", detail());
  return fmt::format("rendezvous meet protocol error: {}", detail());
}

// The key seed is SHA-256 of the label followed by the digest, so one digest always gives the same
// key; the seed is wiped once the key is made.
identity::SecretKey rendezvous_id(const rendezvous::Digest& digest) {
  std::array<std::uint8_t, identity::KEY_LEN> seed{};
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(RENDEZVOUS_ID_LABEL.data()),
                            RENDEZVOUS_ID_LABEL.size());
  crypto_hash_sha256_update(&st, digest.data(), digest.size());
  crypto_hash_sha256_final(&st, seed.data());
  auto key = identity::secret_key_from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// The derived public key is parsed back, and an id that fails that parse is reported as a protocol
// error.
std::expected<quic::EndpointId, MeetError> rendezvous_endpoint_id(const rendezvous::Digest& digest) {
  const auto key = rendezvous_id(digest);
  const auto& bytes = identity::public_key_bytes(identity::public_key_of(key));
  if (auto checked = identity::public_key_from_bytes(bytes); !checked) {
    return std::unexpected(MeetError::protocol(fmt::format("derived id invalid: {}", checked.error().text())));
  }
  return quic::EndpointId{bytes};
}

// Big-endian: bytes 00 00 01 00 give 256. Lengths above `MAX_MEET_REPLY` are refused before the
// body buffer is allocated.
std::expected<std::uint32_t, MeetError> reply_len(std::span<const std::uint8_t, 4> word) {
  const std::uint32_t n = (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                          (std::uint32_t{word[2]} << 8) | std::uint32_t{word[3]};
  if (n > MAX_MEET_REPLY) return std::unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", n)));
  return n;
}

std::expected<quic::EndpointAddr, MeetError> decode_addr(std::span<const std::uint8_t> body) {
  auto refuse = [](std::string_view why) {
    return std::unexpected(MeetError::protocol(fmt::format("decode addr: {}", why)));
  };
  Json j;
  try {
    // Keeps every value; it only stops parsing by throwing at the first array or object that opens
    // at depth `kMaxDepth` or more.
    j = Json::parse(body.begin(), body.end(), [](int depth, Json::parse_event_t ev, Json&) {
      if ((ev == Json::parse_event_t::object_start || ev == Json::parse_event_t::array_start) &&
          depth >= kMaxDepth) {
        throw TooDeep{};
      }
      return true;
    });
  } catch (const Json::exception& e) {
    return refuse(e.what());
  } catch (const TooDeep&) {
    return refuse(fmt::format("nested deeper than {} levels", kMaxDepth));
  }
  auto addr = quic::endpoint_addr_from_json(j);
  if (!addr) return refuse(addr.error());
  return std::move(*addr);
}

namespace {

// The coroutines take their handles by value: they run when awaited, after
// the caller's arguments may be gone.
quic::Task<ProbeResult> probe_by_value(quic::Endpoint ep, quic::EndpointAddr addr) {
  // Every stream failure after connecting is reported as a protocol error; only a failed connect
  // keeps the Net kind.
  auto protocol = [](std::string_view step, const IoError& e) {
    return std::unexpected(MeetError::protocol(fmt::format("{}: {}", step, e.text)));
  };
  auto conn = co_await endpoint::connect(ep, std::move(addr), bytes_of(MEET_ALPN));
  if (!conn) co_return std::unexpected(MeetError::net(std::move(conn.error())));
  auto bi = co_await conn->open_bi();
  if (!bi) co_return protocol("open_bi", bi.error());
  const std::array<std::uint8_t, 1> probe_byte{MEET_PROBE_BYTE};
  if (auto w = co_await bi->send.write_all(probe_byte); !w) co_return protocol("write probe", w.error());
  // Finishing the send side marks the probe as complete for the listener.
  if (auto f = bi->send.finish(); !f) co_return protocol("finish probe", f.error());
  std::array<std::uint8_t, 4> word{};
  if (auto r = co_await bi->recv.read_exact(word); !r) co_return protocol("read len", r.error());
  auto n = reply_len(word);
  if (!n) co_return std::unexpected(std::move(n.error()));
  std::vector<std::uint8_t> body(*n);
  if (auto r = co_await bi->recv.read_exact(body); !r) co_return protocol("read addr", r.error());
  auto found = decode_addr(body);
  if (!found) co_return std::unexpected(std::move(found.error()));
  conn->close(0, "met");
  co_return std::move(*found);
}

}  // namespace

// The address is built from the id alone, and a probe that runs out of time becomes the protocol
// error "meet probe timed out".
quic::Task<ProbeResult> probe_task(quic::Endpoint ep, quic::EndpointId id, std::chrono::steady_clock::duration limit) {
  auto out = co_await quic::with_timeout(limit, probe_by_value(std::move(ep), quic::EndpointAddr{id, {}}));
  if (!out) co_return std::unexpected(MeetError::protocol("meet probe timed out"));
  co_return std::move(*out);
}

namespace {

quic::Task<std::expected<quic::Connection, MeetError>> meet_by_value(quic::Endpoint ep, std::string subnet,
                                                                    std::uint64_t window, MeetLimits limits) {
  quic::TaskSet<ProbeResult> probes(co_await asio::this_coro::executor);
  // One probe is spawned per digest that `rendezvous::windows` returns for the subnet and window.
  for (const auto& d : rendezvous::windows(subnet, window)) {
    auto id = rendezvous_endpoint_id(d);
    if (!id) co_return std::unexpected(std::move(id.error()));  // dropping the set aborts the rest
    probes.spawn(probe_task(endpoint::clone_handle(ep), *id, limits.probe_timeout));
  }
  // Reported only if no probe ran at all; otherwise it holds the most recent failure.
  MeetError last = MeetError::protocol("rendezvous window empty");
  while (auto ended = co_await probes.next()) {
    // The outer expected says whether the probe task itself ended properly; the inner one holds
    // the probe's result.
    if (!*ended) {
      last = MeetError::protocol(fmt::format("probe task: {}", ended->error()));
      continue;
    }
    if (!**ended) {
      last = std::move((*ended)->error());
      continue;
    }
    quic::EndpointAddr holder = std::move(***ended);
    // The first address found wins. If connecting to it fails, the meet fails without waiting for
    // the other probes.
    probes.abort_all();
    auto conn = co_await endpoint::connect(ep, std::move(holder), bytes_of(PAIR_ALPN));
    if (!conn) co_return std::unexpected(MeetError::net(std::move(conn.error())));
    co_return std::move(*conn);
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace

// Both wrappers copy their arguments into the by-value coroutines before the caller's references
// can go away.
quic::Task<ProbeResult> probe(const quic::Endpoint& ep, quic::EndpointAddr addr) {
  return probe_by_value(ep, std::move(addr));
}

quic::Task<std::expected<quic::Connection, MeetError>> meet(const quic::Endpoint& ep, std::string subnet,
                                                           std::uint64_t window, MeetLimits limits) {
  return meet_by_value(ep, std::move(subnet), window, limits);
}

}  // namespace qel::pairing::meet
