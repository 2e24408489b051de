// STAND-IN until the record module lands: the records the brain reads and
// writes, loosely converted. Replaced wholesale by the real module.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/frame.h"

namespace qel {

enum class AttachIntent { Viewer, Control, Take };

struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> translation_binary;
};
struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> by;
};
struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool ack = true;
};
struct KillReq {
  std::uint64_t session_id = 0;
};
struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
};
struct SubscribeOutcome {
  enum class Kind { Controller, Viewer, BusyControlled, TookControl };
  Kind kind = Kind::Controller;
  std::string by;
};
struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
};
struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};
struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
};
struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
};
struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
};
struct ExitEvent {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;
};
struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};
struct ErrorEvent {
  std::string message;
};
struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
};
struct SessionsReply {
  std::vector<SessionInfo> sessions;
};
struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  Json addr;
  std::uint64_t conn_count = 0;
};
struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  Json remote_addr;
};
struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> class_;
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
};
struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
};
struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};
struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
};
struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
};
struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
};
struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
};
struct NetPresenceEvent {
  std::uint64_t seq = 0;
  std::string kind;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

Json to_json(const SpawnReq& r);
Json to_json(const SubscribeReq& r);
Json to_json(const InputReq& r);
Json to_json(const KillReq& r);

template <class T>
std::expected<T, std::string> from_json(const Json& j);

std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace qel
