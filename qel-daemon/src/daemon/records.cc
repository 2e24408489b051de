/*
 * Hand-written conversion for SubscribedReply, whose role tag and optional by sit flat beside
 * session_id instead of in a field table. The file also holds the explicit instantiations that
 * compile every tabled record's TableCodec members once. That list pairs with the extern
 * declarations in the record headers, and net_records.h is included so the network record tables
 * are complete here.
 */
#include "daemon/records.h"

#include "daemon/net_records.h"

namespace qel::record {

// Like an internally tagged enumeration flattened into the reply: the
// session id as it comes, then the tag "role" and, for busy_controlled, `by`
// from the remaining keys; anything else is ignored.
Status Codec<SubscribedReply>::read(const Json& j, SubscribedReply& out) {
  if (!j.is_object()) return std::unexpected(invalid_type(j, "struct SubscribedReply"));
  const auto& obj = j.get_ref<const Json::object_t&>();
  // session_id keeps a flag so a second copy is an error; role and by are only remembered by
  // pointer and checked after the loop, so key order does not matter.
  bool have_session = false;
  const Json* role = nullptr;
  const Json* by = nullptr;
  for (const auto& [key, value] : obj) {
    if (key == "session_id") {
      if (have_session) return std::unexpected(duplicate_field("session_id"));
      if (auto st = Codec<std::uint64_t>::read(value, out.session_id); !st) return st;
      have_session = true;
    } else if (key == "role") {
      role = &value;
    } else if (key == "by") {
      by = &value;
    }
  }
  // Checks run in this order, so an object lacking both keys reports session_id first.
  if (!have_session) return std::unexpected(missing_field("session_id"));
  if (!role) return std::unexpected(missing_field("role"));
  // A numeric role such as 3 fails with invalid type: integer `3`, expected variant identifier.
  if (!role->is_string()) return std::unexpected(invalid_type(*role, "variant identifier"));
  auto kind = Codec<SubscribeOutcome::Kind>::lookup(role->get_ref<const std::string&>());
  if (!kind) return std::unexpected(kind.error());
  // A fresh outcome clears any by left in out, so roles other than busy_controlled always end with
  // an empty by.
  out.outcome = SubscribeOutcome{*kind, {}};
  // by is read only for busy_controlled and is ignored for other roles; a null by fails here
  // because it is read as a plain string.
  if (*kind == SubscribeOutcome::BusyControlled) {
    if (!by) return std::unexpected(missing_field("by"));
    if (auto st = Codec<std::string>::read(*by, out.outcome.by); !st) return st;
  }
  return {};
}

// Mirror of read: session_id and the role's wire string always, and by only for busy_controlled.
Json Codec<SubscribedReply>::write(const SubscribedReply& r) {
  Json o = Json::object();
  o.emplace("session_id", r.session_id);
  o.emplace("role", std::string(Codec<SubscribeOutcome::Kind>::wire(r.outcome.kind)));
  if (r.outcome.kind == SubscribeOutcome::BusyControlled) o.emplace("by", r.outcome.by);
  return o;
}

// The conversions of every tabled record, declared extern in their headers.
template struct TableCodec<Envelope>;
// Each line compiles the read and write members of one record's TableCodec; a record declared
// extern in a header but missing here leaves those members undefined at link time.
template struct TableCodec<Hello>;
template struct TableCodec<SpawnReq>;
template struct TableCodec<SubscribeReq>;
template struct TableCodec<UnsubscribeReq>;
template struct TableCodec<InputReq>;
template struct TableCodec<ResizeReq>;
template struct TableCodec<KillReq>;
template struct TableCodec<EndpointInputReq>;
template struct TableCodec<Spawned>;
template struct TableCodec<SizeEvent>;
template struct TableCodec<ViewerEvictedEvent>;
template struct TableCodec<DisplacedEvent>;
template struct TableCodec<OutputEvent>;
template struct TableCodec<ExitEvent>;
template struct TableCodec<AppliedEvent>;
template struct TableCodec<ErrorEvent>;
template struct TableCodec<SessionInfo>;
template struct TableCodec<SessionsReply>;
template struct TableCodec<EndpointInjected>;
template struct TableCodec<BrainRestarted>;
template struct TableCodec<NetStatusReply>;
template struct TableCodec<NetDialReq>;
template struct TableCodec<NetDialed>;
template struct TableCodec<PairJoinReq>;
template struct TableCodec<PairJoinReply>;
template struct TableCodec<NetStreamOpenReq>;
template struct TableCodec<NetStreamOpened>;
template struct TableCodec<NetStreamSendReq>;
template struct TableCodec<NetSent>;
template struct TableCodec<NetStreamInfo>;
template struct TableCodec<NetStreamsReply>;
template struct TableCodec<NetStreamSubscribeReq>;
template struct TableCodec<NetStreamData>;
template struct TableCodec<NetStreamEof>;
template struct TableCodec<NetPresenceSubscribeReq>;
template struct TableCodec<NetPresenceEvent>;

}  // namespace qel::record
