// Every record through the one set of conversion rules: each row reads a
// payload and writes the record back (or names the refusal), so key order,
// omitted-versus-null, defaults and the messages are pinned together.
#include "daemon/records.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/msg.h"
#include "daemon/net_records.h"

namespace qel {
namespace {

struct RecordRow {
  std::string name;
  std::string (*run)(const std::string&);
  std::string in;
  std::string want;  // the record written back, or "error: <message>"
};

template <class R>
std::string read_write(const std::string& text) {
  auto rec = record::from_json<R>(Json::parse(text));
  if (!rec) return "error: " + rec.error();
  // Reading from a movable value gives the same record.
  auto moved = record::from_json<R>(Json(Json::parse(text)));
  if (!moved || !(*moved == *rec)) return "moved read differs";
  return record::to_json(*rec).dump();
}

template <class R>
RecordRow row(std::string name, std::string in, std::string want) {
  return {std::move(name), &read_write<R>, std::move(in), std::move(want)};
}

void run_rows(const std::vector<RecordRow>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name + "  <-  " + r.in);
    EXPECT_EQ(r.run(r.in), r.want);
  }
}

TEST(Records, SessionRequests) {
  run_rows({
      row<SpawnReq>("spawn minimal", R"({"program":"p","rows":24,"cols":80})",
                    R"({"program":"p","args":[],"rows":24,"cols":80,"endpoint":""})"),
      row<SpawnReq>(
          "spawn full, env sorted",
          R"({"program":"p","args":["a"],"rows":1,"cols":2,"endpoint":"e","cwd":"/w","env":{"B":"2","A":"1"},"translation_binary":"t"})",
          R"({"program":"p","args":["a"],"rows":1,"cols":2,"endpoint":"e","cwd":"/w","env":{"A":"1","B":"2"},"translation_binary":"t"})"),
      row<SpawnReq>("spawn nulls for optionals",
                    R"({"program":"p","rows":0,"cols":0,"cwd":null,"translation_binary":null})",
                    R"({"program":"p","args":[],"rows":0,"cols":0,"endpoint":""})"),
      row<SpawnReq>("spawn rows 65536", R"({"program":"p","rows":65536,"cols":80})",
                    "error: invalid value: integer `65536`, expected u16"),
      row<SpawnReq>("spawn rows -1", R"({"program":"p","rows":-1,"cols":80})",
                    "error: invalid value: integer `-1`, expected u16"),
      row<SpawnReq>("spawn rows 2.0", R"({"program":"p","rows":2.0,"cols":80})",
                    "error: invalid type: floating point `2.0`, expected u16"),
      row<SpawnReq>("spawn rows 1e3", R"({"program":"p","rows":1e3,"cols":80})",
                    "error: invalid type: floating point `1000.0`, expected u16"),
      row<SpawnReq>("spawn rows text", R"({"program":"p","rows":"24","cols":80})",
                    "error: invalid type: string \"24\", expected u16"),
      row<SpawnReq>("spawn rows true", R"({"program":"p","rows":true,"cols":80})",
                    "error: invalid type: boolean `true`, expected u16"),
      row<SpawnReq>("spawn no program", R"({"rows":1,"cols":1})", "error: missing field `program`"),
      row<SpawnReq>("spawn missing reported in field order", R"({"cols":1})",
                    "error: missing field `program`"),
      row<SpawnReq>("spawn args null", R"({"program":"p","args":null,"rows":1,"cols":1})",
                    "error: invalid type: null, expected a sequence"),
      row<SpawnReq>("spawn args element", R"({"program":"p","args":[1],"rows":1,"cols":1})",
                    "error: invalid type: integer `1`, expected a string"),
      row<SpawnReq>("spawn endpoint null", R"({"program":"p","rows":1,"cols":1,"endpoint":null})",
                    "error: invalid type: null, expected a string"),
      row<SpawnReq>("spawn env null", R"({"program":"p","rows":1,"cols":1,"env":null})",
                    "error: invalid type: null, expected a map"),
      row<SpawnReq>("spawn env value", R"({"program":"p","rows":1,"cols":1,"env":{"A":1}})",
                    "error: invalid type: integer `1`, expected a string"),
      row<SpawnReq>("spawn key case matters", R"({"Program":"p","program":"q","rows":1,"cols":1})",
                    R"({"program":"q","args":[],"rows":1,"cols":1,"endpoint":""})"),
      row<SpawnReq>("spawn array of 4", R"(["p",["x"],3,4])",
                    R"({"program":"p","args":["x"],"rows":3,"cols":4,"endpoint":""})"),
      row<SpawnReq>("spawn array of 8", R"(["p",[],3,4,"e",null,{},null])",
                    R"({"program":"p","args":[],"rows":3,"cols":4,"endpoint":"e"})"),
      row<SpawnReq>("spawn array of 3", R"(["p",[],3])",
                    "error: invalid length 3, expected struct SpawnReq with 8 elements"),
      row<SpawnReq>("spawn array of 1 skips defaulted args", R"(["p"])",
                    "error: invalid length 2, expected struct SpawnReq with 8 elements"),
      row<SpawnReq>("spawn array of 9", R"(["p",[],3,4,"e",null,{},null,0])",
                    "error: invalid length 9, expected fewer elements in array"),
      row<SpawnReq>("spawn null payload", "null",
                    "error: invalid type: null, expected struct SpawnReq"),
      row<SpawnReq>("spawn text payload", R"("spawn")",
                    "error: invalid type: string \"spawn\", expected struct SpawnReq"),

      row<SubscribeReq>("subscribe default intent", R"({"session_id":1,"from_seq":0})",
                        R"({"session_id":1,"from_seq":0,"intent":"control"})"),
      row<SubscribeReq>("subscribe by null",
                        R"({"session_id":1,"from_seq":5,"intent":"take","by":null})",
                        R"({"session_id":1,"from_seq":5,"intent":"take"})"),
      row<SubscribeReq>("subscribe by",
                        R"({"session_id":1,"from_seq":5,"intent":"viewer","by":"me"})",
                        R"({"session_id":1,"from_seq":5,"intent":"viewer","by":"me"})"),
      row<SubscribeReq>("subscribe intent object form",
                        R"({"session_id":1,"from_seq":0,"intent":{"viewer":null}})",
                        R"({"session_id":1,"from_seq":0,"intent":"viewer"})"),
      row<SubscribeReq>(
          "subscribe intent capital", R"({"session_id":1,"from_seq":0,"intent":"Viewer"})",
          "error: unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"),
      row<SubscribeReq>("subscribe intent null", R"({"session_id":1,"from_seq":0,"intent":null})",
                        "error: invalid type: null, expected string or map"),
      row<SubscribeReq>("subscribe intent number", R"({"session_id":1,"from_seq":0,"intent":1})",
                        "error: invalid type: integer `1`, expected string or map"),
      row<SubscribeReq>("subscribe intent object two keys",
                        R"({"session_id":1,"from_seq":0,"intent":{"viewer":null,"take":null}})",
                        "error: invalid value: map, expected map with a single key"),
      row<SubscribeReq>("subscribe intent empty object",
                        R"({"session_id":1,"from_seq":0,"intent":{}})",
                        "error: invalid value: map, expected map with a single key"),
      row<SubscribeReq>("subscribe intent object with value",
                        R"({"session_id":1,"from_seq":0,"intent":{"take":1}})",
                        "error: invalid type: integer `1`, expected unit"),
      row<SubscribeReq>("subscribe u64 max", R"({"session_id":18446744073709551615,"from_seq":0})",
                        R"({"session_id":18446744073709551615,"from_seq":0,"intent":"control"})"),
      row<SubscribeReq>(
          "subscribe above u64", R"({"session_id":18446744073709551616,"from_seq":0})",
          "error: invalid type: floating point `1.8446744073709552e19`, expected u64"),
      row<SubscribeReq>("subscribe array of 2", R"([1,2])",
                        R"({"session_id":1,"from_seq":2,"intent":"control"})"),
      row<SubscribeReq>("subscribe array of 1", R"([1])",
                        "error: invalid length 1, expected struct SubscribeReq with 4 elements"),

      row<UnsubscribeReq>("unsubscribe", R"({"session_id":3})", R"({"session_id":3})"),
      row<UnsubscribeReq>("unsubscribe minus zero", R"({"session_id":-0})", R"({"session_id":0})"),
      row<UnsubscribeReq>("unsubscribe empty array", R"([])",
                          "error: invalid length 0, expected struct UnsubscribeReq with 1 element"),
      row<UnsubscribeReq>("unsubscribe negative", R"({"session_id":-3})",
                          "error: invalid value: integer `-3`, expected u64"),

      row<InputReq>("input defaults", R"({"session_id":1,"data_b64":"QQ=="})",
                    R"({"session_id":1,"data_b64":"QQ==","ack":true})"),
      row<InputReq>("input op_id null",
                    R"({"session_id":1,"data_b64":"","op_id":null,"ack":false})",
                    R"({"session_id":1,"data_b64":"","ack":false})"),
      row<InputReq>("input op_id", R"({"session_id":1,"data_b64":"","op_id":7})",
                    R"({"session_id":1,"data_b64":"","op_id":7,"ack":true})"),
      row<InputReq>("input ack number", R"({"session_id":1,"data_b64":"","ack":1})",
                    "error: invalid type: integer `1`, expected a boolean"),
      row<InputReq>("input ack null", R"({"session_id":1,"data_b64":"","ack":null})",
                    "error: invalid type: null, expected a boolean"),
      row<InputReq>("input undecodable base64 still reads", R"({"session_id":1,"data_b64":"@@"})",
                    R"({"session_id":1,"data_b64":"@@","ack":true})"),
      row<InputReq>("input array of 2", R"([1,"QQ=="])",
                    R"({"session_id":1,"data_b64":"QQ==","ack":true})"),

      row<ResizeReq>("resize", R"({"session_id":1,"rows":2,"cols":3})",
                     R"({"session_id":1,"rows":2,"cols":3})"),
      row<ResizeReq>("resize array short", R"([1,2])",
                     "error: invalid length 2, expected struct ResizeReq with 3 elements"),
      row<ResizeReq>("resize cols 70000", R"({"session_id":1,"rows":2,"cols":70000})",
                     "error: invalid value: integer `70000`, expected u16"),

      row<KillReq>("kill", R"({"session_id":9,"extra":[1]})", R"({"session_id":9})"),
      row<KillReq>("kill absent payload", "null",
                   "error: invalid type: null, expected struct KillReq"),

      row<EndpointInputReq>("endpoint-input", R"({"endpoint":"e","data_b64":"QQ=="})",
                            R"({"endpoint":"e","data_b64":"QQ=="})"),
      row<EndpointInputReq>("endpoint-input missing", R"({"endpoint":"e"})",
                            "error: missing field `data_b64`"),
      row<EndpointInputReq>(
          "endpoint-input array short", R"(["e"])",
          "error: invalid length 1, expected struct EndpointInputReq with 2 elements"),
  });
}

TEST(Records, SessionRepliesAndEvents) {
  run_rows({
      row<Spawned>("spawned null pid", R"({"session_id":1,"pid":null})",
                   R"({"session_id":1,"pid":null})"),
      row<Spawned>("spawned without pid", R"({"session_id":1})", R"({"session_id":1,"pid":null})"),
      row<Spawned>("spawned pid", R"({"session_id":1,"pid":4242})",
                   R"({"session_id":1,"pid":4242})"),
      row<Spawned>("spawned pid above u32", R"({"session_id":1,"pid":4294967296})",
                   "error: invalid value: integer `4294967296`, expected u32"),

      row<SubscribedReply>("subscribed viewer with by",
                           R"({"session_id":1,"role":"viewer","by":"x"})",
                           R"({"session_id":1,"role":"viewer"})"),
      row<SubscribedReply>(
          "subscribed busy",
          R"({"role":"busy_controlled","by":"viewer cap reached","session_id":2})",
          R"({"session_id":2,"role":"busy_controlled","by":"viewer cap reached"})"),
      row<SubscribedReply>("subscribed took control", R"({"session_id":1,"role":"took_control"})",
                           R"({"session_id":1,"role":"took_control"})"),
      row<SubscribedReply>("subscribed busy without by",
                           R"({"session_id":1,"role":"busy_controlled"})",
                           "error: missing field `by`"),
      row<SubscribedReply>("subscribed busy by number",
                           R"({"session_id":1,"role":"busy_controlled","by":3})",
                           "error: invalid type: integer `3`, expected a string"),
      row<SubscribedReply>("subscribed no role", R"({"session_id":1})",
                           "error: missing field `role`"),
      row<SubscribedReply>("subscribed no session", R"({"role":"viewer"})",
                           "error: missing field `session_id`"),
      row<SubscribedReply>("subscribed unknown role", R"({"session_id":1,"role":"boss"})",
                           "error: unknown variant `boss`, expected one of `controller`, `viewer`, "
                           "`busy_controlled`, `took_control`"),
      row<SubscribedReply>("subscribed array refused", R"([1,"viewer"])",
                           "error: invalid type: sequence, expected struct SubscribedReply"),

      row<SizeEvent>("size", R"({"session_id":1,"rows":24,"cols":80})",
                     R"({"session_id":1,"rows":24,"cols":80})"),
      row<ViewerEvictedEvent>("viewer_evicted", R"({"session_id":1})", R"({"session_id":1})"),
      row<DisplacedEvent>("displaced", R"({"session_id":1,"by":"b"})",
                          R"({"session_id":1,"by":"b"})"),
      row<DisplacedEvent>("displaced by null", R"({"session_id":1,"by":null})",
                          "error: invalid type: null, expected a string"),
      row<OutputEvent>("output", R"({"data_b64":"","seq":4,"session_id":1})",
                       R"({"session_id":1,"seq":4,"data_b64":""})"),
      row<OutputEvent>("output missing seq", R"({"session_id":1,"data_b64":""})",
                       "error: missing field `seq`"),

      row<ExitEvent>("exit null code", R"({"session_id":1,"code":null})",
                     R"({"session_id":1,"code":null})"),
      row<ExitEvent>("exit -1", R"({"session_id":1,"code":-1})", R"({"session_id":1,"code":-1})"),
      row<ExitEvent>("exit i32 min", R"({"session_id":1,"code":-2147483648})",
                     R"({"session_id":1,"code":-2147483648})"),
      row<ExitEvent>("exit 2147483648", R"({"session_id":1,"code":2147483648})",
                     "error: invalid value: integer `2147483648`, expected i32"),
      row<ExitEvent>("exit -2147483649", R"({"session_id":1,"code":-2147483649})",
                     "error: invalid value: integer `-2147483649`, expected i32"),
      row<ExitEvent>("exit code fraction", R"({"session_id":1,"code":0.5})",
                     "error: invalid type: floating point `0.5`, expected i32"),

      row<AppliedEvent>("applied default", R"({"session_id":1,"op_id":2})",
                        R"({"session_id":1,"op_id":2,"applied_now":false})"),
      row<ErrorEvent>("error", R"({"message":"bad"})", R"({"message":"bad"})"),
      row<ErrorEvent>("error array", R"(["bad"])", R"({"message":"bad"})"),

      row<SessionsReply>("sessions empty", R"({})", R"({"sessions":[]})"),
      row<SessionsReply>(
          "sessions info defaults", R"({"sessions":[{"session_id":1}]})",
          R"({"sessions":[{"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null}]})"),
      row<SessionsReply>(
          "sessions info as array", R"({"sessions":[[1,"e",3,"c"]]})",
          R"({"sessions":[{"session_id":1,"endpoint":"e","resume_seq":3,"controller_by":"c"}]})"),
      row<SessionsReply>("sessions nested refusal", R"({"sessions":[{"endpoint":""}]})",
                         "error: missing field `session_id`"),
      row<SessionsReply>("sessions element type", R"({"sessions":[5]})",
                         "error: invalid type: integer `5`, expected struct SessionInfo"),

      row<EndpointInjected>("endpoint-injected", R"({"endpoint":"e","delivered":true})",
                            R"({"endpoint":"e","delivered":true})"),
      row<BrainRestarted>("brain-restarted", R"({"honored":false})", R"({"honored":false})"),
      row<Hello>("hello", R"({"protocol_version":1,"role":"brain"})",
                 R"({"protocol_version":1,"role":"brain"})"),
      row<Hello>("hello role object form", R"({"protocol_version":1,"role":{"broker":null}})",
                 R"({"protocol_version":1,"role":"broker"})"),
  });
}

TEST(Records, NetworkRecords) {
  run_rows({
      row<NetStatusReply>("status only enabled", R"({"enabled":false})",
                          R"({"enabled":false,"addr":null,"conn_count":0})"),
      row<NetStatusReply>("status array of 1", R"([true])",
                          R"({"enabled":true,"addr":null,"conn_count":0})"),
      row<NetStatusReply>(
          "status full",
          R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab","addrs":[]},"conn_count":2})",
          R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab","addrs":[]},"conn_count":2})"),
      row<NetStatusReply>("status no enabled", R"({"conn_count":0})",
                          "error: missing field `enabled`"),

      row<NetDialReq>("dial addr null", R"({"addr":null})", R"({"addr":null})"),
      row<NetDialReq>("dial no addr", R"({"op_id":1})", "error: missing field `addr`"),
      row<NetDialReq>("dial one-element array", R"([{"id":"x"}])", R"({"addr":{"id":"x"}})"),
      row<NetDialReq>("dial op_id", R"({"addr":"x","op_id":5})", R"({"addr":"x","op_id":5})"),

      row<NetDialed>(
          "dialed no op_id", R"({"conn_id":1,"remote_id_hex":"ab"})",
          R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":null})"),
      row<NetDialed>("dialed no remote id", R"({"conn_id":1})",
                     "error: missing field `remote_id_hex`"),

      row<PairJoinReq>("pair-join", R"({"subnet":"s","code":"123456","responder_addr":null})",
                       R"({"subnet":"s","code":"123456"})"),
      row<PairJoinReq>("pair-join addr", R"({"subnet":"s","code":"1","responder_addr":{"id":"z"}})",
                       R"({"subnet":"s","code":"1","responder_addr":{"id":"z"}})"),
      row<PairJoinReq>("pair-join no code", R"({"subnet":"s"})", "error: missing field `code`"),

      row<PairJoinReply>("pair-joined only ok", R"({"ok":true})", R"({"ok":true,"detail":""})"),
      row<PairJoinReply>("pair-joined array of 1", R"([false])", R"({"ok":false,"detail":""})"),
      row<PairJoinReply>(
          "pair-joined rate limited",
          R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"d"})",
          R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"d"})"),

      row<NetStreamOpenReq>("open", R"({"conn_id":1})", R"({"conn_id":1})"),
      row<NetStreamOpened>("opened", R"({"stream_id":2,"conn_id":1,"op_id":3})",
                           R"({"stream_id":2,"conn_id":1,"op_id":3,"applied_now":false})"),
      row<NetStreamSendReq>("send two fields", R"({"stream_id":1,"data_b64":"QQ=="})",
                            R"({"stream_id":1,"data_b64":"QQ==","finish":false})"),
      row<NetStreamSendReq>("send array of 2", R"([1,"QQ=="])",
                            R"({"stream_id":1,"data_b64":"QQ==","finish":false})"),
      row<NetStreamSendReq>("send finish number", R"({"stream_id":1,"data_b64":"","finish":0})",
                            "error: invalid type: integer `0`, expected a boolean"),
      row<NetSent>("sent", R"({"stream_id":1,"op_id":2})",
                   R"({"stream_id":1,"op_id":2,"applied_now":false})"),
      row<NetSent>("sent no op_id", R"({"stream_id":1})", "error: missing field `op_id`"),

      row<NetStreamsReply>("streams empty", R"({})", R"({"streams":[]})"),
      row<NetStreamsReply>(
          "stream info defaults",
          R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0}]})",
          R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":0,"finished":false,"initiated_locally":false}]})"),
      row<NetStreamSubscribeReq>("stream subscribe", R"({"stream_id":1,"from_seq":0})",
                                 R"({"stream_id":1,"from_seq":0})"),
      row<NetStreamSubscribeReq>("stream subscribe missing", R"({"stream_id":1})",
                                 "error: missing field `from_seq`"),
      row<NetStreamData>("stream data", R"({"stream_id":1,"seq":0,"data_b64":"QQ=="})",
                         R"({"stream_id":1,"seq":0,"data_b64":"QQ=="})"),
      row<NetStreamEof>("stream eof", R"({"stream_id":1,"next_seq":9})",
                        R"({"stream_id":1,"next_seq":9})"),
      row<NetPresenceSubscribeReq>("presence subscribe", R"({"from_seq":1})", R"({"from_seq":1})"),
      row<NetPresenceSubscribeReq>(
          "presence subscribe null", "null",
          "error: invalid type: null, expected struct NetPresenceSubscribeReq"),
      row<NetPresenceEvent>("presence free text kind",
                            R"({"seq":1,"kind":"weird","conn_id":2,"remote_id_hex":"ab"})",
                            R"({"seq":1,"kind":"weird","conn_id":2,"remote_id_hex":"ab"})"),
  });
}

// What the writers put on the wire, key for key.
TEST(Records, Writes) {
  SpawnReq handoff{.program = "findstr", .args = {"."}, .rows = 24, .cols = 80};
  SpawnReq env{.program = "p", .rows = 1, .cols = 1};
  env.env["B"] = "2";
  env.env["A"] = "1";
  const std::pair<Json, std::string> cases[] = {
      {record::to_json(handoff),
       R"({"program":"findstr","args":["."],"rows":24,"cols":80,"endpoint":""})"},
      {record::to_json(env),
       R"({"program":"p","args":[],"rows":1,"cols":1,"endpoint":"","env":{"A":"1","B":"2"}})"},
      {record::to_json(InputReq{.session_id = 1, .data_b64 = "QQ=="}),
       R"({"session_id":1,"data_b64":"QQ==","ack":true})"},
      {record::to_json(SubscribeReq{.session_id = 1, .from_seq = 3}),
       R"({"session_id":1,"from_seq":3,"intent":"control"})"},
      {record::to_json(SubscribeReq{.intent = AttachIntent::Take}),
       R"({"session_id":0,"from_seq":0,"intent":"take"})"},
      {record::to_json(Spawned{.session_id = 1}), R"({"session_id":1,"pid":null})"},
      {record::to_json(ExitEvent{.session_id = 1, .code = -1}), R"({"session_id":1,"code":-1})"},
      {record::to_json(SessionsReply{}), R"({"sessions":[]})"},
      {record::to_json(SessionInfo{.session_id = 1}),
       R"({"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null})"},
      {record::to_json(NetStatusReply{}), R"({"enabled":false,"addr":null,"conn_count":0})"},
      {record::to_json(PairJoinReply{.ok = true, .detail = "joined"}),
       R"({"ok":true,"detail":"joined"})"},
      {record::to_json(PairJoinReply{.class_ = "rate-limited"}),
       R"({"ok":false,"class":"rate-limited","detail":""})"},
      {record::to_json(NetStreamsReply{}), R"({"streams":[]})"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(json.dump(), want);
}

TEST(Records, AttachIntentText) {
  EXPECT_EQ(record::Codec<AttachIntent>::write(AttachIntent::Take).dump(), "\"take\"");
  AttachIntent got = AttachIntent::Viewer;
  ASSERT_TRUE(record::Codec<AttachIntent>::read(Json::parse("\"take\""), got));
  EXPECT_EQ(got, AttachIntent::Take);
  EXPECT_EQ(msg::default_intent(), AttachIntent::Control);
  EXPECT_TRUE(attach::eq(AttachIntent::Viewer, AttachIntent::Viewer));
  EXPECT_FALSE(attach::eq(AttachIntent::Viewer, AttachIntent::Take));
}

template <class I>
std::string read_int(const Json& j) {
  I v{};
  auto r = record::Codec<I>::read(j, v);
  return r ? std::to_string(v) : "error: " + r.error();
}

// The parser holds a non-negative number unsigned; a value built in code
// holds it signed. Only the value may decide.
TEST(Records, IntegersAreReadByValueHoweverTheyAreHeld) {
  const auto s = [](std::int64_t v) { return Json(v); };
  const auto u = [](std::uint64_t v) { return Json(v); };
  ASSERT_FALSE(s(5).is_number_unsigned());
  ASSERT_TRUE(u(5).is_number_unsigned());
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"signed 5 as u16", read_int<std::uint16_t>(s(5)), "5"},
      {"unsigned 5 as u16", read_int<std::uint16_t>(u(5)), "5"},
      {"signed 0 as u64", read_int<std::uint64_t>(s(0)), "0"},
      {"signed 65535 as u16", read_int<std::uint16_t>(s(65535)), "65535"},
      {"signed 65536 as u16", read_int<std::uint16_t>(s(65536)),
       "error: invalid value: integer `65536`, expected u16"},
      {"signed i64 max as u64", read_int<std::uint64_t>(s(INT64_MAX)), "9223372036854775807"},
      {"signed -1 as u64", read_int<std::uint64_t>(s(-1)), "error: invalid value: integer `-1`, expected u64"},
      {"signed 5 as i32", read_int<std::int32_t>(s(5)), "5"},
      {"signed -5 as i32", read_int<std::int32_t>(s(-5)), "-5"},
      {"signed 2^31 as i32", read_int<std::int32_t>(s(2147483648)),
       "error: invalid value: integer `2147483648`, expected i32"},
      {"unsigned 2^31 as i32", read_int<std::int32_t>(u(2147483648u)),
       "error: invalid value: integer `2147483648`, expected i32"},
      {"signed -2^31-1 as i32", read_int<std::int32_t>(s(-2147483649)),
       "error: invalid value: integer `-2147483649`, expected i32"},
      {"unsigned u64 max as i64", read_int<std::int64_t>(u(UINT64_MAX)),
       "error: invalid value: integer `18446744073709551615`, expected i64"},
      {"float 5.0 as u16", read_int<std::uint16_t>(Json(5.0)),
       "error: invalid type: floating point `5.0`, expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  // A whole record built in code, every number held signed.
  auto spawn = record::from_json<SpawnReq>(Json{{"program", "p"}, {"rows", 24}, {"cols", 80}});
  ASSERT_TRUE(spawn) << spawn.error();
  EXPECT_EQ(spawn->rows, 24);
  EXPECT_EQ(spawn->cols, 80);
}

TEST(Records, FoundValuesAreDescribed) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"2.0", "floating point `2.0`"},
      {"1.5", "floating point `1.5`"},
      {"1e20", "floating point `1e20`"},
      {"1.25e-7", "floating point `1.25e-7`"},
      {"0.0001", "floating point `0.0001`"},
      {"-0.0", "floating point `-0.0`"},
      {"1e16", "floating point `1e16`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(record::describe(Json::parse(in)), want);
  }
}

TEST(Records, Builders) {
  const std::string chunk = "hi\x1b[0m";
  const auto bytes = std::as_bytes(std::span(chunk));
  const std::pair<Envelope, std::string> cases[] = {
      {msg::output_envelope(1, 2, bytes),
       R"(output {"session_id":1,"seq":2,"data_b64":"aGkbWzBt"})"},
      {msg::output_envelope(1, 0, {}), R"(output {"session_id":1,"seq":0,"data_b64":""})"},
      {msg::subscribed_envelope(3, SubscribeOutcome::busy_controlled("viewer cap reached")),
       R"(subscribed {"session_id":3,"role":"busy_controlled","by":"viewer cap reached"})"},
      {msg::subscribed_envelope(3, {SubscribeOutcome::Controller}),
       R"(subscribed {"session_id":3,"role":"controller"})"},
      {msg::size_envelope(1, 24, 80), R"(size {"session_id":1,"rows":24,"cols":80})"},
      {msg::viewer_evicted_envelope(1), R"(viewer_evicted {"session_id":1})"},
      {msg::displaced_envelope(1, "b"), R"(displaced {"session_id":1,"by":"b"})"},
      {msg::applied_envelope(1, 2, true),
       R"(applied {"session_id":1,"op_id":2,"applied_now":true})"},
      {msg::endpoint_injected_envelope("e", false),
       R"(endpoint-injected {"endpoint":"e","delivered":false})"},
      {msg::error_envelope("no active session"), R"(error {"message":"no active session"})"},
      {msg::net_dialed_envelope(1, "ab", std::nullopt, true, nullptr),
       R"(net-dialed {"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
      {msg::net_dialed_envelope(1, "ab", 9, false, Json{{"id", "ab"}}),
       R"(net-dialed {"conn_id":1,"remote_id_hex":"ab","op_id":9,"applied_now":false,"remote_addr":{"id":"ab"}})"},
      {msg::net_stream_data_envelope(4, 0, bytes),
       R"(net-stream-data {"stream_id":4,"seq":0,"data_b64":"aGkbWzBt"})"},
      {msg::net_stream_eof_envelope(4, 7), R"(net-stream-eof {"stream_id":4,"next_seq":7})"},
      {msg::net_presence_envelope(
           {.seq = 1, .kind = "connected", .conn_id = 2, .remote_id_hex = "ab"}),
       R"(net-presence-event {"seq":1,"kind":"connected","conn_id":2,"remote_id_hex":"ab"})"},
  };
  for (const auto& [env, want] : cases) {
    EXPECT_EQ(env.protocol_version, 1u);
    EXPECT_EQ(env.kind + " " + env.payload.dump(), want);
  }
}

}  // namespace
}  // namespace qel
