// The broker's network requests. Each reads its payload before it looks for
// the network host, so a malformed request is reported as such also on a
// broker bound without one. The three requests with side effects that carry
// an op_id run their effect at most once under the key (0, op_id) of the
// effect journal; the host remembers in memory which connection or stream
// such a request produced, so after a restart the journal still knows the
// op_id but the host does not, and the reply says so.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "daemon/b64.h"
#include "daemon/broker.h"
#include "daemon/msg.h"
#include "daemon/net_records.h"
#include "daemon/nethost.h"
#include "quic/addr.h"

namespace qel {

namespace {

// The long text is returned by the dial, loopback-dial and pair-join requests; the stream requests
// return the short one below.
constexpr std::string_view kNoHostLong = "net disabled: this broker was bound without a network host";
constexpr std::string_view kNoHost = "net disabled";

// Copies a fixed text into an owned string on the error side of a handler's result.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

namespace broker {

// Runs as the journal's effect for an op_id dial. Only a successful dial records op_id →
// connection id in the host, where handle_net_dial later finds it through applied_dial. A failed
// dial records nothing and passes its error back to the journal.
IoResult<void> dial_effect(NetHost& host, const quic::EndpointAddr& address, std::uint64_t op_id) {
  auto dialed = host.dial(address);
  if (!dialed) return std::unexpected(dialed.error());
  host.record_dial(op_id, dialed->first);
  return {};
}

// The stream-open counterpart of dial_effect: a stream opened for op_id is recorded in the host's
// memory for applied_stream_open to find.
IoResult<void> open_stream_effect(NetHost& host, std::uint64_t conn_id, std::uint64_t op_id) {
  auto opened = host.open_stream(conn_id);
  if (!opened) return std::unexpected(opened.error());
  host.record_stream_open(op_id, *opened);
  return {};
}

// Hands the bytes over to the host's send and records nothing, since the send reply needs only the
// request's stream id and op_id.
IoResult<void> stream_send_effect(NetHost& host, std::uint64_t stream_id, std::vector<std::uint8_t> bytes,
                                  bool finish) {
  return host.send_owned(stream_id, std::move(bytes), finish);
}

// op_id is empty for a request sent without one; applied_now is true when the open happened during
// this request, false for a repeat of an op_id already run.
Envelope net_stream_opened_envelope(std::uint64_t stream_id, std::uint64_t conn_id, std::optional<std::uint64_t> op_id,
                                    bool applied_now) {
  return msg::envelope(NetStreamOpened{stream_id, conn_id, op_id, applied_now});
}

}  // namespace broker

// Never fails. Without a host it still replies, marked disabled, with no endpoint id, a null
// address and zero connections.
HandlerResult Broker::handle_net_status(Json&, const ConnWriterPtr& conn) {
  NetStatusReply reply{false, std::nullopt, nullptr, 0};
  if (net_) reply = NetStatusReply{true, net_->endpoint_id_hex(), net_->endpoint_addr(), net_->conn_count()};
  broker::send_frame(*conn, msg::envelope(std::move(reply)));
  return HandlerOk{};
}

// The payload is parsed first, then the host is checked, then the address. So a malformed request
// is reported as malformed even on a broker bound without a host.
HandlerResult Broker::handle_net_dial(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<NetDialReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad net-dial payload: {}", req.error()));
  if (!net_) return fail(kNoHostLong);
  auto addr = quic::endpoint_addr_from_json(req->addr);
  if (!addr) return std::unexpected(fmt::format("bad net-dial addr: {}", addr.error()));
  NetHost& host = *net_;

  // Without an op_id, every request dials anew and is answered as applied now, with no op_id.
  if (!req->op_id) {
    auto dialed = host.dial(*addr);
    if (!dialed) return std::unexpected(dialed.error().text);
    auto& [conn_id, remote_id_hex] = *dialed;
    broker::send_frame(*conn, msg::net_dialed_envelope(conn_id, std::move(remote_id_hex), std::nullopt, true,
                                                       host.conn_remote_addr(conn_id)));
    return HandlerOk{};
  }
  const std::uint64_t op_id = *req->op_id;
  // The journal runs the lambda at most once for key (0, op_id). The lambda holds its own copies
  // of net_, the address and op_id, because it may run inside run_once after this frame's locals
  // would otherwise be gone.
  auto outcome = journal_->run_once(EffectKey{0, op_id}, EffectKind::NetDial,
                                    [net = net_, a = std::move(*addr), op_id] {
                                      return broker::dial_effect(*net, a, op_id);
                                    });
  if (!outcome) return std::unexpected(fmt::format("net-dial failed: {}", outcome.error().text));
  // Both a fresh run and a repeat take the connection id from the host's memory. After a restart
  // the journal still knows op_id but the host holds nothing for it, so the client is told to use
  // a new op_id.
  auto conn_id = host.applied_dial(op_id);
  if (!conn_id) {
    return fail(
        "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh "
        "op_id");
  }
  // A recorded connection no longer in the conn table gets an error rather than a reply without a
  // remote id.
  auto remote_id_hex = host.conn_remote_id_hex(*conn_id);
  if (!remote_id_hex) return fail("dialed connection missing from the conn table");
  // A repeat of the same op_id gets the same conn_id, with applied_now false; only an outcome of
  // Ran gives true.
  broker::send_frame(*conn, msg::net_dialed_envelope(*conn_id, std::move(*remote_id_hex), op_id,
                                                     *outcome == EffectOutcome::Ran,
                                                     host.conn_remote_addr(*conn_id)));
  return HandlerOk{};
}

// Takes no payload and cannot fail once a host exists; the reply carries no op_id and a null
// remote address.
HandlerResult Broker::handle_net_dial_loopback(Json&, const ConnWriterPtr& conn) {
  if (!net_) return fail(kNoHostLong);
  auto [conn_id, remote_id_hex] = net_->dial_loopback();
  broker::send_frame(*conn, msg::net_dialed_envelope(conn_id, std::move(remote_id_hex), std::nullopt, true, nullptr));
  return HandlerOk{};
}

HandlerResult Broker::handle_pair_join(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<PairJoinReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad pair-join payload: {}", req.error()));
  if (!net_) return fail(kNoHostLong);
  std::optional<quic::EndpointAddr> responder;
  // A malformed responder address is refused before any ceremony starts; an absent one is passed
  // on as empty.
  if (req->responder_addr) {
    auto addr = quic::endpoint_addr_from_json(*req->responder_addr);
    if (!addr) return std::unexpected(fmt::format("bad pair-join responder_addr: {}", addr.error()));
    responder = std::move(*addr);
  }
  // A failed ceremony is an ordinary reply with its outcome class.
  auto joined = net_->pair_join(std::move(req->subnet), std::move(req->code), std::move(responder));
  // ok is set only on success; a failure fills the class name, the retry hint and the text instead
  // of returning an error.
  PairJoinReply reply;
  if (joined) {
    reply.ok = true;
    reply.detail = std::move(*joined);
  } else {
    reply.class_ = std::string(joined.error().class_name());
    reply.retry_after_secs = joined.error().retry_after_secs();
    reply.detail = joined.error().text();
  }
  broker::send_frame(*conn, msg::envelope(std::move(reply)));
  return HandlerOk{};
}

HandlerResult Broker::handle_net_stream_open(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<NetStreamOpenReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad net-stream-open payload: {}", req.error()));
  if (!net_) return fail(kNoHost);
  NetHost& host = *net_;

  // As in net-dial, a request without op_id opens a new stream each time and is answered as
  // applied now.
  if (!req->op_id) {
    auto opened = host.open_stream(req->conn_id);
    if (!opened) return std::unexpected(opened.error().text);
    broker::send_frame(*conn, broker::net_stream_opened_envelope(*opened, req->conn_id, std::nullopt, true));
    return HandlerOk{};
  }
  const std::uint64_t op_id = *req->op_id;
  auto outcome = journal_->run_once(EffectKey{0, op_id}, EffectKind::NetSend,
                                    [net = net_, conn_id = req->conn_id, op_id] {
                                      return broker::open_stream_effect(*net, conn_id, op_id);
                                    });
  if (!outcome) return std::unexpected(fmt::format("net-stream-open failed: {}", outcome.error().text));
  // Same restart case as net-dial: the journal has op_id but the host no longer remembers its
  // stream.
  auto stream_id = host.applied_stream_open(op_id);
  if (!stream_id) {
    return fail(
        "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh "
        "op_id");
  }
  broker::send_frame(*conn, broker::net_stream_opened_envelope(*stream_id, req->conn_id, op_id,
                                                               *outcome == EffectOutcome::Ran));
  return HandlerOk{};
}

HandlerResult Broker::handle_net_stream_send(Json& payload, const ConnWriterPtr& conn) {
  // The base64 text is taken out of the payload and decoded once, into the
  // buffer the send carries: the body is not copied again on its way.
  auto req = record::from_json<NetStreamSendReq>(std::move(payload));
  if (!req) return std::unexpected(fmt::format("bad net-stream-send payload: {}", req.error()));
  // Decoding happens before the host check, so bad base64 is reported even on a broker bound
  // without a host.
  auto bytes = b64::decode_u8(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error()));
  req->data_b64 = std::string();  // its pages go before the send waits
  if (!net_) return fail(kNoHost);

  // With no op_id, a successful send is not answered; only a failure produces a reply, as an
  // error.
  if (!req->op_id) {
    auto sent = net_->send_owned(req->stream_id, std::move(*bytes), req->finish);
    if (!sent) return std::unexpected(sent.error().text);
    return HandlerOk{};
  }
  // The lambda is mutable so it can move the decoded buffer on into the send. If the journal finds
  // op_id already run, the lambda is not called and the bytes are not sent again.
  auto outcome = journal_->run_once(EffectKey{0, *req->op_id}, EffectKind::NetSend,
                                    [net = net_, stream_id = req->stream_id, b = std::move(*bytes),
                                     f = req->finish]() mutable {
                                      return broker::stream_send_effect(*net, stream_id, std::move(b), f);
                                    });
  if (!outcome) return std::unexpected(fmt::format("net-stream-send failed: {}", outcome.error().text));
  // The reply needs nothing from the host's memory, so a repeat after a restart is still answered,
  // with applied false.
  broker::send_frame(*conn, msg::envelope(NetSent{req->stream_id, *req->op_id, *outcome == EffectOutcome::Ran}));
  return HandlerOk{};
}

HandlerResult Broker::handle_net_streams(Json&, const ConnWriterPtr& conn) {
  if (!net_) return fail(kNoHost);
  broker::send_frame(*conn, msg::envelope(NetStreamsReply{net_->stream_infos()}));
  return HandlerOk{};
}

HandlerResult Broker::handle_net_stream_subscribe(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<NetStreamSubscribeReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad net-stream-subscribe payload: {}", req.error()));
  if (!net_) return fail(kNoHost);
  if (auto r = net_->subscribe_stream(req->stream_id, conn, req->from_seq); !r) {
    return std::unexpected(r.error().text);
  }
  // Remember::Stream with the stream id marks what this connection now holds; cleanup_net takes
  // such stream ids to unsubscribe them.
  return HandlerOk{HandlerOk::Remember::Stream, req->stream_id};
}

HandlerResult Broker::handle_net_presence_subscribe(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<NetPresenceSubscribeReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad net-presence-subscribe payload: {}", req.error()));
  if (!net_) return fail(kNoHost);
  net_->subscribe_presence(conn, req->from_seq);
  // A presence subscription has no stream, so its id is 0; subscribe_presence returns no error to
  // check.
  return HandlerOk{HandlerOk::Remember::Presence, 0};
}

// Without a host there is nothing to undo. Otherwise each listed stream, and presence if flagged,
// is unsubscribed for this connection only.
void Broker::cleanup_net(const std::vector<std::uint64_t>& stream_ids, bool presence, const ConnWriterPtr& conn) {
  if (!net_) return;
  for (std::uint64_t id : stream_ids) net_->unsubscribe_stream(id, conn);
  if (presence) net_->unsubscribe_presence(conn);
}

}  // namespace qel
