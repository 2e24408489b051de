// The session records of the broker protocol: the requests a client sends,
// the replies and events the broker answers with, and the JSON tables of
// these plus Hello and Envelope. Each record's KIND is its envelope kind.
// The conversion rules are daemon/record.h; network records are
// daemon/net_records.h; envelope builders are daemon/msg.h.
//
// Presence in the tables: Required (must be there), Default (absent reads as
// the initial value below), Omitted (left out when absent), Null (written as
// null when absent). Sequence numbers and ids are u64.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/frame.h"
#include "daemon/record.h"
#include "net/attach.h"

namespace qel {

// Kinds that carry no record of their own.
namespace kind {
// Envelope kind of the handshake; its payload fields are the Hello table below.
inline constexpr std::string_view HELLO = "hello";
inline constexpr std::string_view SESSIONS = "sessions";            // payload ignored
inline constexpr std::string_view BRAIN_RESTART = "brain-restart";  // payload ignored
}  // namespace kind

// ---- Session requests (client -> broker) ----

struct SpawnReq {
  static constexpr std::string_view KIND = "spawn";
  // Required: reading a spawn without this key fails with missing field `program`.
  std::string program{};
  // Default: an absent key leaves the empty list, and the list is written even when it is empty.
  std::vector<std::string> args{};
  // Read as u16: 70000 fails with invalid value: integer `70000`, expected u16, and any negative
  // number fails the same way.
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  // Default, so it is always written, as an empty string when there is none.
  std::string endpoint{};  // empty: none
  // Omitted: left out of the object when unset; a null on read also leaves it unset.
  std::optional<std::string> cwd{};
  // Omitted: an empty map counts as absent and is not written, so an empty map and a missing key
  // read back the same.
  std::map<std::string, std::string> env{};  // written with keys ascending
  std::optional<std::string> translation_binary{};
  bool operator==(const SpawnReq&) const = default;
};

struct SubscribeReq {
  static constexpr std::string_view KIND = "subscribe";
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  // Default: an absent key leaves attach::DEFAULT_INTENT; the reader takes the wire string or a
  // one-key object whose value is null.
  AttachIntent intent = attach::DEFAULT_INTENT;
  std::optional<std::string> by{};
  bool operator==(const SubscribeReq&) const = default;
};

struct UnsubscribeReq {
  static constexpr std::string_view KIND = "unsubscribe";
  std::uint64_t session_id = 0;
  bool operator==(const UnsubscribeReq&) const = default;
};

struct InputReq {
  static constexpr std::string_view KIND = "input";
  std::uint64_t session_id = 0;
  std::string data_b64;
  // Omitted: no op_id key is written when it is unset.
  std::optional<std::uint64_t> op_id{};
  // Default with initial value true: a request without the key is acknowledged, so only an
  // explicit false turns acknowledgement off.
  bool ack = true;
  bool operator==(const InputReq&) const = default;
};

struct ResizeReq {
  static constexpr std::string_view KIND = "resize";
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const ResizeReq&) const = default;
};

struct KillReq {
  static constexpr std::string_view KIND = "kill";
  std::uint64_t session_id = 0;
  bool operator==(const KillReq&) const = default;
};

struct EndpointInputReq {
  static constexpr std::string_view KIND = "endpoint-input";
  std::string endpoint{};
  std::string data_b64;
  bool operator==(const EndpointInputReq&) const = default;
};

// ---- Session replies and events (broker -> client) ----

struct Spawned {
  static constexpr std::string_view KIND = "spawned";
  std::uint64_t session_id = 0;
  // Null presence: the key is always written, holding null when unknown; on read both an absent
  // key and null leave it unset.
  std::optional<std::uint32_t> pid{};  // null when unknown
  bool operator==(const Spawned&) const = default;
};

// The role a subscribe was granted; only BusyControlled carries `by` (the
// holder's label, or "viewer cap reached").
struct SubscribeOutcome {
  // Ordinals index the wire names in EnumSchema<SubscribeOutcome::Kind>, so both must keep the
  // same order: Controller is controller and TookControl is took_control.
  enum Kind { Controller, Viewer, BusyControlled, TookControl };
  Kind kind = Controller;
  // Written and read only when kind is BusyControlled; the reader leaves it empty for every other
  // role.
  std::string by{};

  static SubscribeOutcome busy_controlled(std::string by) {
    return {BusyControlled, std::move(by)};
  }
  bool operator==(const SubscribeOutcome&) const = default;
};

// {"session_id", "role"} plus "by" for busy_controlled; object form only.
struct SubscribedReply {
  static constexpr std::string_view KIND = "subscribed";
  std::uint64_t session_id = 0;
  // Flattened into the reply's object by the hand-written codec, so unlike the tabled records it
  // has no array form.
  SubscribeOutcome outcome{};
  bool operator==(const SubscribedReply&) const = default;
};

struct SizeEvent {
  static constexpr std::string_view KIND = "size";
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
};

struct ViewerEvictedEvent {
  static constexpr std::string_view KIND = "viewer_evicted";
  std::uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
};

struct DisplacedEvent {
  static constexpr std::string_view KIND = "displaced";
  std::uint64_t session_id = 0;
  std::string by{};
  bool operator==(const DisplacedEvent&) const = default;
};

struct OutputEvent {
  static constexpr std::string_view KIND = "output";
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const OutputEvent&) const = default;
};

struct ExitEvent {
  static constexpr std::string_view KIND = "exit";
  std::uint64_t session_id = 0;
  // Null presence: written as null when there is no code; read as a signed 32-bit value, so
  // numbers outside that range fail.
  std::optional<std::int32_t> code{};  // null when there is none
  bool operator==(const ExitEvent&) const = default;
};

struct AppliedEvent {
  static constexpr std::string_view KIND = "applied";
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  // Default: an absent key reads as false, but the writer always includes it.
  bool applied_now = false;
  bool operator==(const AppliedEvent&) const = default;
};

struct ErrorEvent {
  static constexpr std::string_view KIND = "error";
  std::string message{};
  bool operator==(const ErrorEvent&) const = default;
};

// One element of SessionsReply.
struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint{};
  // Default: an absent key reads as 0.
  std::uint64_t resume_seq = 0;
  // Null presence: always written, as null when there is no controller or label; an absent key
  // reads as unset.
  std::optional<std::string> controller_by{};  // null without a controller or label
  bool operator==(const SessionInfo&) const = default;
};

struct SessionsReply {
  static constexpr std::string_view KIND = "sessions-reply";
  // Default: an absent key reads as an empty list; each element goes through the SessionInfo
  // table, so it may be an object or an array.
  std::vector<SessionInfo> sessions{};
  bool operator==(const SessionsReply&) const = default;
};

struct EndpointInjected {
  static constexpr std::string_view KIND = "endpoint-injected";
  std::string endpoint{};
  // Required like endpoint, so reading fails when either key is missing.
  bool delivered = false;
  bool operator==(const EndpointInjected&) const = default;
};

struct BrainRestarted {
  static constexpr std::string_view KIND = "brain-restarted";
  bool honored = false;
  bool operator==(const BrainRestarted&) const = default;
};

}  // namespace qel

namespace qel::record {

template <>
struct EnumSchema<Role> {
  // Index i names the Role with ordinal i; any other string fails with unknown variant `x`,
  // expected `broker` or `brain`.
  static constexpr std::array<std::string_view, 2> names = {"broker", "brain"};
};
template <>
struct EnumSchema<AttachIntent> {
  // A reference, so the wire names come straight from ATTACH_INTENT_NAMES rather than from a copy
  // that could drift.
  static constexpr auto& names = ATTACH_INTENT_NAMES;
};
template <>
struct EnumSchema<SubscribeOutcome::Kind> {
  // An unknown role reads as unknown variant `x`, expected one of `controller`, `viewer`,
  // `busy_controlled`, `took_control`.
  static constexpr std::array<std::string_view, 4> names = {"controller", "viewer",
                                                            "busy_controlled", "took_control"};
};

template <>
struct Schema<Envelope> {
  static constexpr std::string_view name = "Envelope";
  // payload is Default, so the array form may stop after kind; a one-element array fails with
  // invalid length 1, expected struct Envelope with 3 elements.
  static constexpr auto fields = std::tuple{
      field("protocol_version", &Envelope::protocol_version), field("kind", &Envelope::kind),
      field("payload", &Envelope::payload, Presence::Default)};
};

template <>
struct Schema<Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields =
      std::tuple{field("protocol_version", &Hello::protocol_version), field("role", &Hello::role)};
};

template <>
struct Schema<SpawnReq> {
  static constexpr std::string_view name = "SpawnReq";
  // Table order is also array order: rows and cols are Required but come after args, so the
  // shortest array holds program, args, rows and cols, such as sh, an empty list, 24, 80.
  static constexpr auto fields =
      std::tuple{field("program", &SpawnReq::program),
                 field("args", &SpawnReq::args, Presence::Default),
                 field("rows", &SpawnReq::rows),
                 field("cols", &SpawnReq::cols),
                 field("endpoint", &SpawnReq::endpoint, Presence::Default),
                 field("cwd", &SpawnReq::cwd, Presence::Omitted),
                 field("env", &SpawnReq::env, Presence::Omitted),
                 field("translation_binary", &SpawnReq::translation_binary, Presence::Omitted)};
};

template <>
struct Schema<SubscribeReq> {
  static constexpr std::string_view name = "SubscribeReq";
  // The array form needs at least session_id and from_seq, such as [7, 0]; intent and by then keep
  // their initial values.
  static constexpr auto fields = std::tuple{
      field("session_id", &SubscribeReq::session_id), field("from_seq", &SubscribeReq::from_seq),
      field("intent", &SubscribeReq::intent, Presence::Default),
      field("by", &SubscribeReq::by, Presence::Omitted)};
};

template <>
struct Schema<UnsubscribeReq> {
  static constexpr std::string_view name = "UnsubscribeReq";
  static constexpr auto fields = std::tuple{field("session_id", &UnsubscribeReq::session_id)};
};

template <>
struct Schema<InputReq> {
  static constexpr std::string_view name = "InputReq";
  // Elements match by position, so an array that sets ack to false must fill the op_id slot, with
  // null if there is none.
  static constexpr auto fields =
      std::tuple{field("session_id", &InputReq::session_id), field("data_b64", &InputReq::data_b64),
                 field("op_id", &InputReq::op_id, Presence::Omitted),
                 field("ack", &InputReq::ack, Presence::Default)};
};

template <>
struct Schema<ResizeReq> {
  static constexpr std::string_view name = "ResizeReq";
  // All three are Required, and the u16 range check applies to rows and cols.
  static constexpr auto fields =
      std::tuple{field("session_id", &ResizeReq::session_id), field("rows", &ResizeReq::rows),
                 field("cols", &ResizeReq::cols)};
};

template <>
struct Schema<KillReq> {
  static constexpr std::string_view name = "KillReq";
  static constexpr auto fields = std::tuple{field("session_id", &KillReq::session_id)};
};

template <>
struct Schema<EndpointInputReq> {
  static constexpr std::string_view name = "EndpointInputReq";
  static constexpr auto fields = std::tuple{field("endpoint", &EndpointInputReq::endpoint),
                                            field("data_b64", &EndpointInputReq::data_b64)};
};

template <>
struct Schema<Spawned> {
  static constexpr std::string_view name = "Spawned";
  // A spawn whose pid is unknown writes session_id and pid: null.
  static constexpr auto fields = std::tuple{field("session_id", &Spawned::session_id),
                                            field("pid", &Spawned::pid, Presence::Null)};
};

// Internally tagged by "role"; read and written by hand (daemon/records.cc).
template <>
struct Codec<SubscribedReply> {
  // There is no Schema<SubscribedReply>, so this explicit specialization is its only Codec; an
  // rvalue JSON binds to the const reader, so nothing is moved out of it.
  static Status read(const Json& j, SubscribedReply& out);
  static Json write(const SubscribedReply& r);
};

template <>
struct Schema<SizeEvent> {
  static constexpr std::string_view name = "SizeEvent";
  static constexpr auto fields =
      std::tuple{field("session_id", &SizeEvent::session_id), field("rows", &SizeEvent::rows),
                 field("cols", &SizeEvent::cols)};
};

template <>
struct Schema<ViewerEvictedEvent> {
  static constexpr std::string_view name = "ViewerEvictedEvent";
  static constexpr auto fields = std::tuple{field("session_id", &ViewerEvictedEvent::session_id)};
};

template <>
struct Schema<DisplacedEvent> {
  static constexpr std::string_view name = "DisplacedEvent";
  // by is Required here, unlike the Omitted by of SubscribeReq.
  static constexpr auto fields = std::tuple{field("session_id", &DisplacedEvent::session_id),
                                            field("by", &DisplacedEvent::by)};
};

template <>
struct Schema<OutputEvent> {
  static constexpr std::string_view name = "OutputEvent";
  // All three are Required and the table has three fields, so the array form must have exactly
  // three elements; a fourth fails with invalid length 4, expected fewer elements in array.
  static constexpr auto fields =
      std::tuple{field("session_id", &OutputEvent::session_id), field("seq", &OutputEvent::seq),
                 field("data_b64", &OutputEvent::data_b64)};
};

template <>
struct Schema<ExitEvent> {
  static constexpr std::string_view name = "ExitEvent";
  // An exit with no code is written with code: null rather than without the key.
  static constexpr auto fields = std::tuple{field("session_id", &ExitEvent::session_id),
                                            field("code", &ExitEvent::code, Presence::Null)};
};

template <>
struct Schema<AppliedEvent> {
  static constexpr std::string_view name = "AppliedEvent";
  static constexpr auto fields = std::tuple{
      field("session_id", &AppliedEvent::session_id), field("op_id", &AppliedEvent::op_id),
      field("applied_now", &AppliedEvent::applied_now, Presence::Default)};
};

template <>
struct Schema<ErrorEvent> {
  static constexpr std::string_view name = "ErrorEvent";
  static constexpr auto fields = std::tuple{field("message", &ErrorEvent::message)};
};

template <>
struct Schema<SessionInfo> {
  static constexpr std::string_view name = "SessionInfo";
  // Only session_id is Required, so [5] reads as session 5 with an empty endpoint, resume_seq 0
  // and no controller.
  static constexpr auto fields =
      std::tuple{field("session_id", &SessionInfo::session_id),
                 field("endpoint", &SessionInfo::endpoint, Presence::Default),
                 field("resume_seq", &SessionInfo::resume_seq, Presence::Default),
                 field("controller_by", &SessionInfo::controller_by, Presence::Null)};
};

template <>
struct Schema<SessionsReply> {
  static constexpr std::string_view name = "SessionsReply";
  // An empty object reads as a reply with no sessions.
  static constexpr auto fields =
      std::tuple{field("sessions", &SessionsReply::sessions, Presence::Default)};
};

template <>
struct Schema<EndpointInjected> {
  static constexpr std::string_view name = "EndpointInjected";
  static constexpr auto fields = std::tuple{field("endpoint", &EndpointInjected::endpoint),
                                            field("delivered", &EndpointInjected::delivered)};
};

template <>
struct Schema<BrainRestarted> {
  static constexpr std::string_view name = "BrainRestarted";
  // Required: reading {} fails with missing field `honored`.
  static constexpr auto fields = std::tuple{field("honored", &BrainRestarted::honored)};
};

// Compiled once, in records.cc.
extern template struct TableCodec<Envelope>;
// Each extern declaration keeps files that include this header from compiling these TableCodec
// members themselves; records.cc supplies them, so a record added to one list must also be added
// to the other.
extern template struct TableCodec<Hello>;
extern template struct TableCodec<SpawnReq>;
extern template struct TableCodec<SubscribeReq>;
extern template struct TableCodec<UnsubscribeReq>;
extern template struct TableCodec<InputReq>;
extern template struct TableCodec<ResizeReq>;
extern template struct TableCodec<KillReq>;
extern template struct TableCodec<EndpointInputReq>;
extern template struct TableCodec<Spawned>;
extern template struct TableCodec<SizeEvent>;
extern template struct TableCodec<ViewerEvictedEvent>;
extern template struct TableCodec<DisplacedEvent>;
extern template struct TableCodec<OutputEvent>;
extern template struct TableCodec<ExitEvent>;
extern template struct TableCodec<AppliedEvent>;
extern template struct TableCodec<ErrorEvent>;
extern template struct TableCodec<SessionInfo>;
extern template struct TableCodec<SessionsReply>;
extern template struct TableCodec<EndpointInjected>;
extern template struct TableCodec<BrainRestarted>;

}  // namespace qel::record
