// The broker's network requests. Each reads its payload before it looks for
// the network host, so a malformed request is reported as such also on a
// broker bound without one.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "daemon/b64.h"
#include "daemon/broker.h"
#include "daemon/msg.h"
#include "daemon/net_records.h"
#include "quic/addr.h"

namespace qel {

namespace {

constexpr std::string_view kNoHostLong = "net disabled: this broker was bound without a network host";
constexpr std::string_view kNoHost = "net disabled";
// Nothing can bind a broker with a host yet.
constexpr std::string_view kNotBuilt = "network host operations are not built";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

HandlerResult Broker::handle_net_status(const Json&, const ConnWriterPtr& conn) {
  NetStatusReply reply{false, std::nullopt, nullptr, 0};
  broker::send_frame(*conn, msg::envelope(std::move(reply)));
  return HandlerOk{};
}

HandlerResult Broker::handle_net_dial(const Json& payload, const ConnWriterPtr&) {
  auto req = record::from_json<NetDialReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad net-dial payload: {}", req.error()));
  if (!net_) return fail(kNoHostLong);
  auto addr = quic::endpoint_addr_from_json(req->addr);
  if (!addr) return std::unexpected(fmt::format("bad net-dial addr: {}", addr.error()));
  return fail(kNotBuilt);
}

HandlerResult Broker::handle_net_dial_loopback(const Json&, const ConnWriterPtr&) {
  if (!net_) return fail(kNoHostLong);
  return fail(kNotBuilt);
}

HandlerResult Broker::handle_pair_join(const Json& payload, const ConnWriterPtr&) {
  auto req = record::from_json<PairJoinReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad pair-join payload: {}", req.error()));
  if (!net_) return fail(kNoHostLong);
  if (req->responder_addr) {
    auto addr = quic::endpoint_addr_from_json(*req->responder_addr);
    if (!addr) return std::unexpected(fmt::format("bad pair-join responder_addr: {}", addr.error()));
  }
  return fail(kNotBuilt);
}

HandlerResult Broker::handle_net_stream_open(const Json& payload, const ConnWriterPtr&) {
  auto req = record::from_json<NetStreamOpenReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad net-stream-open payload: {}", req.error()));
  if (!net_) return fail(kNoHost);
  return fail(kNotBuilt);
}

HandlerResult Broker::handle_net_stream_send(const Json& payload, const ConnWriterPtr&) {
  auto req = record::from_json<NetStreamSendReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad net-stream-send payload: {}", req.error()));
  auto bytes = b64::decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error()));
  if (!net_) return fail(kNoHost);
  return fail(kNotBuilt);
}

HandlerResult Broker::handle_net_streams(const Json&, const ConnWriterPtr&) {
  if (!net_) return fail(kNoHost);
  return fail(kNotBuilt);
}

HandlerResult Broker::handle_net_stream_subscribe(const Json& payload, const ConnWriterPtr&) {
  auto req = record::from_json<NetStreamSubscribeReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad net-stream-subscribe payload: {}", req.error()));
  if (!net_) return fail(kNoHost);
  return fail(kNotBuilt);
}

HandlerResult Broker::handle_net_presence_subscribe(const Json& payload, const ConnWriterPtr&) {
  auto req = record::from_json<NetPresenceSubscribeReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad net-presence-subscribe payload: {}", req.error()));
  if (!net_) return fail(kNoHost);
  return fail(kNotBuilt);
}

void Broker::cleanup_net(const std::vector<std::uint64_t>&, bool, const ConnWriterPtr&) {
  if (!net_) return;
}

}  // namespace qel
