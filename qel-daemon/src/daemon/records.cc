// STAND-IN until the record module lands.
#include "daemon/records.h"

#include <sodium.h>

namespace qel {
namespace {

template <class V>
void opt(const Json& j, const char* k, V& out) {
  if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<typename V::value_type>();
}
template <class V>
void def(const Json& j, const char* k, V& out) {
  if (auto it = j.find(k); it != j.end()) out = it->get<V>();
}
template <class V>
void req(const Json& j, const char* k, V& out) {
  auto it = j.find(k);
  if (it == j.end()) throw std::runtime_error(std::string("missing field `") + k + "`");
  out = it->get<V>();
}

template <class T>
T read(const Json& j);

template <> Spawned read(const Json& j) { Spawned r; req(j, "session_id", r.session_id); opt(j, "pid", r.pid); return r; }
template <> SubscribedReply read(const Json& j) {
  SubscribedReply r;
  req(j, "session_id", r.session_id);
  std::string role;
  req(j, "role", role);
  using K = SubscribeOutcome::Kind;
  if (role == "controller") r.outcome.kind = K::Controller;
  else if (role == "viewer") r.outcome.kind = K::Viewer;
  else if (role == "took_control") r.outcome.kind = K::TookControl;
  else if (role == "busy_controlled") { r.outcome.kind = K::BusyControlled; req(j, "by", r.outcome.by); }
  else throw std::runtime_error("unknown variant");
  return r;
}
template <> SizeEvent read(const Json& j) { SizeEvent r; req(j, "session_id", r.session_id); req(j, "rows", r.rows); req(j, "cols", r.cols); return r; }
template <> ViewerEvictedEvent read(const Json& j) { ViewerEvictedEvent r; req(j, "session_id", r.session_id); return r; }
template <> DisplacedEvent read(const Json& j) { DisplacedEvent r; req(j, "session_id", r.session_id); req(j, "by", r.by); return r; }
template <> OutputEvent read(const Json& j) { OutputEvent r; req(j, "session_id", r.session_id); req(j, "seq", r.seq); req(j, "data_b64", r.data_b64); return r; }
template <> ExitEvent read(const Json& j) { ExitEvent r; req(j, "session_id", r.session_id); opt(j, "code", r.code); return r; }
template <> AppliedEvent read(const Json& j) { AppliedEvent r; req(j, "session_id", r.session_id); req(j, "op_id", r.op_id); def(j, "applied_now", r.applied_now); return r; }
template <> ErrorEvent read(const Json& j) { ErrorEvent r; req(j, "message", r.message); return r; }
template <> SessionsReply read(const Json& j) {
  SessionsReply r;
  if (auto it = j.find("sessions"); it != j.end())
    for (const auto& s : *it) {
      SessionInfo i; req(s, "session_id", i.session_id); def(s, "endpoint", i.endpoint); def(s, "resume_seq", i.resume_seq); opt(s, "controller_by", i.controller_by);
      r.sessions.push_back(i);
    }
  return r;
}
template <> NetStatusReply read(const Json& j) { NetStatusReply r; req(j, "enabled", r.enabled); opt(j, "node_id_hex", r.node_id_hex); def(j, "addr", r.addr); def(j, "conn_count", r.conn_count); return r; }
template <> NetDialed read(const Json& j) { NetDialed r; req(j, "conn_id", r.conn_id); req(j, "remote_id_hex", r.remote_id_hex); opt(j, "op_id", r.op_id); def(j, "applied_now", r.applied_now); def(j, "remote_addr", r.remote_addr); return r; }
template <> PairJoinReply read(const Json& j) { PairJoinReply r; req(j, "ok", r.ok); opt(j, "class", r.class_); opt(j, "retry_after_secs", r.retry_after_secs); def(j, "detail", r.detail); return r; }
template <> NetStreamOpened read(const Json& j) { NetStreamOpened r; req(j, "stream_id", r.stream_id); req(j, "conn_id", r.conn_id); opt(j, "op_id", r.op_id); def(j, "applied_now", r.applied_now); return r; }
template <> NetSent read(const Json& j) { NetSent r; req(j, "stream_id", r.stream_id); req(j, "op_id", r.op_id); def(j, "applied_now", r.applied_now); return r; }
template <> NetStreamsReply read(const Json& j) {
  NetStreamsReply r;
  if (auto it = j.find("streams"); it != j.end())
    for (const auto& s : *it) {
      NetStreamInfo i; req(s, "stream_id", i.stream_id); req(s, "conn_id", i.conn_id); req(s, "remote_id_hex", i.remote_id_hex); req(s, "next_seq", i.next_seq); def(s, "finished", i.finished); def(s, "initiated_locally", i.initiated_locally);
      r.streams.push_back(i);
    }
  return r;
}
template <> NetStreamData read(const Json& j) { NetStreamData r; req(j, "stream_id", r.stream_id); req(j, "seq", r.seq); req(j, "data_b64", r.data_b64); return r; }
template <> NetStreamEof read(const Json& j) { NetStreamEof r; req(j, "stream_id", r.stream_id); req(j, "next_seq", r.next_seq); return r; }
template <> NetPresenceEvent read(const Json& j) { NetPresenceEvent r; req(j, "seq", r.seq); req(j, "kind", r.kind); req(j, "conn_id", r.conn_id); req(j, "remote_id_hex", r.remote_id_hex); return r; }

}  // namespace

template <class T>
std::expected<T, std::string> from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("invalid type: ") + j.type_name() + ", expected struct");
  try {
    return read<T>(j);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

#define QEL_STUB(T) template std::expected<T, std::string> from_json<T>(const Json&);
QEL_STUB(Spawned) QEL_STUB(SubscribedReply) QEL_STUB(SizeEvent) QEL_STUB(ViewerEvictedEvent)
QEL_STUB(DisplacedEvent) QEL_STUB(OutputEvent) QEL_STUB(ExitEvent) QEL_STUB(AppliedEvent)
QEL_STUB(ErrorEvent) QEL_STUB(SessionsReply) QEL_STUB(NetStatusReply) QEL_STUB(NetDialed)
QEL_STUB(PairJoinReply) QEL_STUB(NetStreamOpened) QEL_STUB(NetSent) QEL_STUB(NetStreamsReply)
QEL_STUB(NetStreamData) QEL_STUB(NetStreamEof) QEL_STUB(NetPresenceEvent)

Json to_json(const SpawnReq& r) {
  Json j = {{"program", r.program}, {"args", r.args}, {"rows", r.rows}, {"cols", r.cols}, {"endpoint", r.endpoint}};
  if (r.cwd) j["cwd"] = *r.cwd;
  if (!r.env.empty()) j["env"] = r.env;
  if (r.translation_binary) j["translation_binary"] = *r.translation_binary;
  return j;
}
Json to_json(const SubscribeReq& r) {
  static const char* intents[] = {"viewer", "control", "take"};
  Json j = {{"session_id", r.session_id}, {"from_seq", r.from_seq}, {"intent", intents[int(r.intent)]}};
  if (r.by) j["by"] = *r.by;
  return j;
}
Json to_json(const InputReq& r) {
  Json j = {{"session_id", r.session_id}, {"data_b64", r.data_b64}};
  if (r.op_id) j["op_id"] = *r.op_id;
  j["ack"] = r.ack;
  return j;
}
Json to_json(const KillReq& r) { return Json{{"session_id", r.session_id}}; }

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &n,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected(std::string("Invalid padding"));
  out.resize(n);
  if (base64_encode(out) != text) return std::unexpected(std::string("Invalid padding"));
  return out;
}

}  // namespace qel
