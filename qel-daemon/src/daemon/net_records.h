// The network records of the broker protocol: requests a client sends to a
// broker bound with a network host, and the replies and events it answers
// with. Endpoint addresses (`addr`, `remote_addr`, `responder_addr`) are
// opaque JSON values here. Conversion rules: daemon/record.h; presence
// words as in daemon/records.h. Every integer is u64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/frame.h"
#include "daemon/record.h"

namespace qel {

namespace kind {
// These three requests have no record type: only the kind selects the action, so they need no
// Schema and no TableCodec entry.
inline constexpr std::string_view NET_STATUS = "net-status";                // payload ignored
inline constexpr std::string_view NET_DIAL_LOOPBACK = "net-dial-loopback";  // payload ignored
inline constexpr std::string_view NET_STREAMS = "net-streams";              // payload ignored
}  // namespace kind

// Reply to net-status. node_id_hex carries Presence::Omitted, while addr and conn_count carry
// Presence::Default and keep their defaults (null and 0) when absent.
struct NetStatusReply {
  static constexpr std::string_view KIND = "net-status-reply";
  bool enabled = false;
  std::optional<std::string> node_id_hex{};
  Json addr{};  // null when there is none
  std::uint64_t conn_count = 0;
  bool operator==(const NetStatusReply&) const = default;
};

// addr takes no Presence, and its own comment calls it required; it is passed on as raw JSON, so
// any value, null included, gets through this table and is judged later.
struct NetDialReq {
  static constexpr std::string_view KIND = "net-dial";
  Json addr{};  // required; null is present and refused later by the address parse
  std::optional<std::uint64_t> op_id{};
  bool operator==(const NetDialReq&) const = default;
};

// conn_id names the connection that NetStreamOpenReq and NetStreamInfo also refer to by conn_id;
// msg::net_dialed_envelope builds this record.
struct NetDialed {
  static constexpr std::string_view KIND = "net-dialed";
  std::uint64_t conn_id = 0;
  std::string remote_id_hex{};
  std::optional<std::uint64_t> op_id{};
  bool applied_now = false;
  Json remote_addr{};  // null when unknown
  bool operator==(const NetDialed&) const = default;
};

// Keeping responder_addr as std::optional<Json> lets an absent address be told apart from one that
// is given, and its field comment reads a JSON null as absent too.
struct PairJoinReq {
  static constexpr std::string_view KIND = "pair-join";
  std::string subnet{};
  std::string code{};
  std::optional<Json> responder_addr{};  // null reads as absent
  bool operator==(const PairJoinReq&) const = default;
};

// class_ carries a trailing underscore because class is a C++ keyword; its Schema maps it back to
// the JSON key "class".
struct PairJoinReply {
  static constexpr std::string_view KIND = "pair-joined";
  bool ok = false;
  std::optional<std::string> class_{};  // JSON key "class"
  std::optional<std::uint64_t> retry_after_secs{};
  std::string detail{};
  bool operator==(const PairJoinReply&) const = default;
};

// Opens a stream on the connection conn_id names; op_id, when given, is kept out of the JSON when
// absent, as in every request here.
struct NetStreamOpenReq {
  static constexpr std::string_view KIND = "net-stream-open";
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id{};
  bool operator==(const NetStreamOpenReq&) const = default;
};

// Holds both the new stream_id and the conn_id it belongs to, so one reply ties the two together.
struct NetStreamOpened {
  static constexpr std::string_view KIND = "net-stream-opened";
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id{};
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
};

// data_b64 is required and carries the bytes as base64 text; finish may be absent and then reads
// as false.
struct NetStreamSendReq {
  static constexpr std::string_view KIND = "net-stream-send";
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id{};  // without it the send gets no reply
  bool finish = false;
  bool operator==(const NetStreamSendReq&) const = default;
};

// op_id is not optional here, unlike in NetStreamSendReq, since by its comment only a send that
// carried an op_id gets this reply.
struct NetSent {
  static constexpr std::string_view KIND = "net-sent";
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
};

// One element of NetStreamsReply.
struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex{};
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  bool operator==(const NetStreamInfo&) const = default;
};

// streams uses Presence::Default, so an absent list reads as no streams.
struct NetStreamsReply {
  static constexpr std::string_view KIND = "net-streams-reply";
  std::vector<NetStreamInfo> streams{};
  bool operator==(const NetStreamsReply&) const = default;
};

// Both fields are required; from_seq is a u64, like the seq of NetStreamData and the next_seq of
// NetStreamEof.
struct NetStreamSubscribeReq {
  static constexpr std::string_view KIND = "net-stream-subscribe";
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
  bool operator==(const NetStreamSubscribeReq&) const = default;
};

// msg.cc also writes this record's frame by hand, so the field names and their order here
// (stream_id, seq, data_b64) must stay in step with the head string in
// append_net_stream_data_frame.
struct NetStreamData {
  static constexpr std::string_view KIND = "net-stream-data";
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const NetStreamData&) const = default;
};

// next_seq is a u64, like NetStreamInfo's next_seq; msg::net_stream_eof_envelope builds this
// record.
struct NetStreamEof {
  static constexpr std::string_view KIND = "net-stream-eof";
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  bool operator==(const NetStreamEof&) const = default;
};

struct NetPresenceSubscribeReq {
  static constexpr std::string_view KIND = "net-presence-subscribe";
  std::uint64_t from_seq = 0;
  bool operator==(const NetPresenceSubscribeReq&) const = default;
};

// Also the entry type of the network host's presence history.
struct NetPresenceEvent {
  static constexpr std::string_view KIND = "net-presence-event";
  std::uint64_t seq = 0;
  std::string kind{};  // "connected" or "disconnected"; read as free text
  std::uint64_t conn_id = 0;
  std::string remote_id_hex{};
  bool operator==(const NetPresenceEvent&) const = default;
};

}  // namespace qel

namespace qel::record {

// Each Schema gives the record's name and a tuple of fields mapping JSON keys to members; the
// TableCodec instantiations below build the conversion from these tuples.
template <>
struct Schema<NetStatusReply> {
  static constexpr std::string_view name = "NetStatusReply";
  static constexpr auto fields =
      std::tuple{field("enabled", &NetStatusReply::enabled),
                 field("node_id_hex", &NetStatusReply::node_id_hex, Presence::Omitted),
                 field("addr", &NetStatusReply::addr, Presence::Default),
                 field("conn_count", &NetStatusReply::conn_count, Presence::Default)};
};

template <>
struct Schema<NetDialReq> {
  static constexpr std::string_view name = "NetDialReq";
  static constexpr auto fields = std::tuple{field("addr", &NetDialReq::addr),
                                            field("op_id", &NetDialReq::op_id, Presence::Omitted)};
};

template <>
struct Schema<NetDialed> {
  static constexpr std::string_view name = "NetDialed";
  static constexpr auto fields = std::tuple{
      field("conn_id", &NetDialed::conn_id), field("remote_id_hex", &NetDialed::remote_id_hex),
      field("op_id", &NetDialed::op_id, Presence::Omitted),
      field("applied_now", &NetDialed::applied_now, Presence::Default),
      field("remote_addr", &NetDialed::remote_addr, Presence::Default)};
};

template <>
struct Schema<PairJoinReq> {
  static constexpr std::string_view name = "PairJoinReq";
  static constexpr auto fields =
      std::tuple{field("subnet", &PairJoinReq::subnet), field("code", &PairJoinReq::code),
                 field("responder_addr", &PairJoinReq::responder_addr, Presence::Omitted)};
};

template <>
struct Schema<PairJoinReply> {
  static constexpr std::string_view name = "PairJoinReply";
  static constexpr auto fields = std::tuple{
      field("ok", &PairJoinReply::ok), field("class", &PairJoinReply::class_, Presence::Omitted),
      field("retry_after_secs", &PairJoinReply::retry_after_secs, Presence::Omitted),
      field("detail", &PairJoinReply::detail, Presence::Default)};
};

template <>
struct Schema<NetStreamOpenReq> {
  static constexpr std::string_view name = "NetStreamOpenReq";
  static constexpr auto fields =
      std::tuple{field("conn_id", &NetStreamOpenReq::conn_id),
                 field("op_id", &NetStreamOpenReq::op_id, Presence::Omitted)};
};

template <>
struct Schema<NetStreamOpened> {
  static constexpr std::string_view name = "NetStreamOpened";
  static constexpr auto fields = std::tuple{
      field("stream_id", &NetStreamOpened::stream_id), field("conn_id", &NetStreamOpened::conn_id),
      field("op_id", &NetStreamOpened::op_id, Presence::Omitted),
      field("applied_now", &NetStreamOpened::applied_now, Presence::Default)};
};

template <>
struct Schema<NetStreamSendReq> {
  static constexpr std::string_view name = "NetStreamSendReq";
  static constexpr auto fields =
      std::tuple{field("stream_id", &NetStreamSendReq::stream_id),
                 field("data_b64", &NetStreamSendReq::data_b64),
                 field("op_id", &NetStreamSendReq::op_id, Presence::Omitted),
                 field("finish", &NetStreamSendReq::finish, Presence::Default)};
};

template <>
struct Schema<NetSent> {
  static constexpr std::string_view name = "NetSent";
  // Only applied_now may be absent; stream_id and op_id are both required.
  static constexpr auto fields =
      std::tuple{field("stream_id", &NetSent::stream_id), field("op_id", &NetSent::op_id),
                 field("applied_now", &NetSent::applied_now, Presence::Default)};
};

template <>
struct Schema<NetStreamInfo> {
  static constexpr std::string_view name = "NetStreamInfo";
  static constexpr auto fields =
      std::tuple{field("stream_id", &NetStreamInfo::stream_id),
                 field("conn_id", &NetStreamInfo::conn_id),
                 field("remote_id_hex", &NetStreamInfo::remote_id_hex),
                 field("next_seq", &NetStreamInfo::next_seq),
                 field("finished", &NetStreamInfo::finished, Presence::Default),
                 field("initiated_locally", &NetStreamInfo::initiated_locally, Presence::Default)};
};

template <>
struct Schema<NetStreamsReply> {
  static constexpr std::string_view name = "NetStreamsReply";
  static constexpr auto fields =
      std::tuple{field("streams", &NetStreamsReply::streams, Presence::Default)};
};

template <>
struct Schema<NetStreamSubscribeReq> {
  static constexpr std::string_view name = "NetStreamSubscribeReq";
  static constexpr auto fields = std::tuple{field("stream_id", &NetStreamSubscribeReq::stream_id),
                                            field("from_seq", &NetStreamSubscribeReq::from_seq)};
};

template <>
struct Schema<NetStreamData> {
  static constexpr std::string_view name = "NetStreamData";
  // Every field is required, and the bytes encoded from this table are what msg_test compares with
  // the hand-written frame, so a change here that msg.cc does not mirror fails that test.
  static constexpr auto fields =
      std::tuple{field("stream_id", &NetStreamData::stream_id), field("seq", &NetStreamData::seq),
                 field("data_b64", &NetStreamData::data_b64)};
};

template <>
struct Schema<NetStreamEof> {
  static constexpr std::string_view name = "NetStreamEof";
  static constexpr auto fields = std::tuple{field("stream_id", &NetStreamEof::stream_id),
                                            field("next_seq", &NetStreamEof::next_seq)};
};

template <>
struct Schema<NetPresenceSubscribeReq> {
  static constexpr std::string_view name = "NetPresenceSubscribeReq";
  static constexpr auto fields = std::tuple{field("from_seq", &NetPresenceSubscribeReq::from_seq)};
};

template <>
struct Schema<NetPresenceEvent> {
  static constexpr std::string_view name = "NetPresenceEvent";
  // kind is a plain string, so any text is accepted on read, not only the two words its field
  // comment names.
  static constexpr auto fields =
      std::tuple{field("seq", &NetPresenceEvent::seq), field("kind", &NetPresenceEvent::kind),
                 field("conn_id", &NetPresenceEvent::conn_id),
                 field("remote_id_hex", &NetPresenceEvent::remote_id_hex)};
};

// Compiled once, in records.cc.
extern template struct TableCodec<NetStatusReply>;
// The extern declarations keep each file that includes this header from compiling the codecs; a
// new record needs its Schema, a line here and the matching instantiation in records.cc.
extern template struct TableCodec<NetDialReq>;
extern template struct TableCodec<NetDialed>;
extern template struct TableCodec<PairJoinReq>;
extern template struct TableCodec<PairJoinReply>;
extern template struct TableCodec<NetStreamOpenReq>;
extern template struct TableCodec<NetStreamOpened>;
extern template struct TableCodec<NetStreamSendReq>;
extern template struct TableCodec<NetSent>;
extern template struct TableCodec<NetStreamInfo>;
extern template struct TableCodec<NetStreamsReply>;
extern template struct TableCodec<NetStreamSubscribeReq>;
extern template struct TableCodec<NetStreamData>;
extern template struct TableCodec<NetStreamEof>;
extern template struct TableCodec<NetPresenceSubscribeReq>;
extern template struct TableCodec<NetPresenceEvent>;

}  // namespace qel::record
