// The broker over a real local socket with real children: hello and
// dispatch rules, session requests, handoff without lost or repeated output,
// and reaping after exit.
#include "daemon/broker.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/testing/broker_harness.h"
#include "store/info.h"
#include "store/perch.h"
#include "store/testing/scratch.h"

namespace qel {
namespace {

using testing::BrokerTest;
using testing::RawClient;
using testing::b64;
using testing::eventually;

Json spawn_json(std::string program, std::vector<std::string> args, std::string endpoint = "") {
  return Json{{"program", std::move(program)}, {"args", std::move(args)}, {"rows", 24},
              {"cols", 80}, {"endpoint", std::move(endpoint)}};
}

Json sh(const std::string& script, std::string endpoint = "") {
  return spawn_json("/bin/sh", {"-c", script}, std::move(endpoint));
}

std::uint64_t spawned_id(RawClient& c) {
  auto env = c.expect("spawned");
  EXPECT_EQ(env.kind, "spawned");
  return env.payload.value("session_id", std::uint64_t{0});
}

// Subscribes from seq 0 with one more field (an intent or a label); the role granted.
std::string subscribe_role(RawClient& c, std::uint64_t id, const char* key, const char* value) {
  c.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {key, value}});
  return c.expect("subscribed").payload.value("role", std::string());
}

std::string error_text(RawClient& c) {
  auto env = c.next_other();
  EXPECT_EQ(env.kind, "error") << env.payload.dump();
  return env.payload.value("message", std::string());
}

// The seqs of a client's outputs must rise by one with no repeats.
void expect_contiguous(const std::vector<Envelope>& outputs, std::uint64_t first) {
  std::uint64_t want = first;
  for (const auto& o : outputs) {
    ASSERT_EQ(o.payload["seq"].get<std::uint64_t>(), want);
    ++want;
  }
}

// ---- Hello and dispatch -----------------------------------------------------

TEST_F(BrokerTest, WrongFirstFrameClosesWithoutAWord) {
  ASSERT_TRUE(start());
  struct Case {
    const char* name;
    std::function<void(RawClient&)> send;
  };
  const Case cases[] = {
      {"hello as broker",
       [](RawClient& c) { c.send("hello", Json{{"protocol_version", 1}, {"role", "broker"}}); }},
      {"hello version 0",
       [](RawClient& c) { c.send("hello", Json{{"protocol_version", 0}, {"role", "brain"}}); }},
      {"a request first", [](RawClient& c) { c.send("sessions"); }},
      {"hello without payload", [](RawClient& c) { c.send("hello"); }},
      {"not JSON", [](RawClient& c) { c.send_raw("hello?"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = client(/*hello=*/false);
    tc.send(c);
    c.send_if_open("sessions");  // would be answered on an accepted connection
    EXPECT_TRUE(c.closed_silently());
  }
}

TEST_F(BrokerTest, UnknownKindIsAnsweredAndTheNextRequestServed) {
  ASSERT_TRUE(start());
  auto c = client();
  for (std::string kind : {"Spawn", "SESSIONS", "frobnicate", ""}) {
    SCOPED_TRACE(kind);
    c.send(kind, Json::object());
    EXPECT_EQ(error_text(c), "unknown command kind " + kind);
  }
  c.send("sessions");
  auto reply = c.next_other();
  EXPECT_EQ(reply.kind, "sessions-reply");
  EXPECT_EQ(reply.payload.dump(), R"({"sessions":[]})");
}

TEST_F(BrokerTest, BrainRestartWithoutFlagAnswersHonoredFalse) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto c = client();
  c.send("brain-restart");
  auto reply = c.next_other();
  EXPECT_EQ(reply.kind, "brain-restarted");
  EXPECT_EQ(reply.payload.dump(), R"({"honored":false})");

  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(broker->brain_restart().install(flag));
  EXPECT_FALSE(broker->brain_restart().install(std::make_shared<std::atomic<bool>>(false)));
  c.send("brain-restart", Json::array({1, 2}));  // payload ignored
  EXPECT_EQ(c.next_other().payload.dump(), R"({"honored":true})");
  EXPECT_TRUE(flag->load());
}

TEST_F(BrokerTest, NonJsonFrameEndsTheConnectionSessionsSurvive) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto a = client();
  a.send("spawn", spawn_json("/bin/cat", {}));
  auto id = spawned_id(a);
  a.send_raw("{not json");
  ASSERT_TRUE(a.wait_closed());
  EXPECT_EQ(broker->session_count(), 1u);
  // The session lost its controller: nobody is subscribed any more.
  EXPECT_TRUE(eventually([&] {
    std::shared_ptr<SharedSession> s;
    {
      std::lock_guard lock(broker->sessions()->mu);
      s = broker->sessions()->entries.at(id).session;
    }
    return s->lock()->subscriber_writers().empty();
  }));
  auto b = client();
  b.send("kill", Json{{"session_id", id}});
  EXPECT_TRUE(eventually([&] { return broker->session_count() == 0; }));
}

TEST_F(BrokerTest, PeerOfAnotherUserCannotConnect) {
  std::atomic<int> seen{0};
  platform::ListenerOptions options;
  options.peer_uid = [&](int fd) -> IoResult<uid_t> {
    auto real = platform::peer_uid(fd);
    if (!real) return real;
    return seen.fetch_add(1) == 0 ? *real + 1 : *real;  // the first peer plays another user
  };
  ASSERT_TRUE(start(std::move(options)));
  auto stranger = client(/*hello=*/false);  // the broker may close before a hello lands
  EXPECT_TRUE(stranger.closed_silently());
  auto friendly = client();
  friendly.send("sessions");
  EXPECT_EQ(friendly.next_other().kind, "sessions-reply");
}

TEST_F(BrokerTest, HandlerErrorsNeverCloseTheConnection) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto c = client();
  struct Case {
    const char* kind;
    Json payload;
    std::string text;  // the whole message, or its prefix when it ends in "..."
  };
  const Case cases[] = {
      {"subscribe", Json{{"session_id", 99}, {"from_seq", 0}}, "no such session 99"},
      {"input", Json{{"session_id", 98}, {"data_b64", ""}}, "no such session 98"},
      {"resize", Json{{"session_id", 97}, {"rows", 1}, {"cols", 1}}, "no such session 97"},
      {"kill", Json{{"session_id", 96}}, "no such session 96"},
      {"kill", nullptr, "bad kill payload: invalid type: null, expected struct KillReq"},
      {"input", Json{{"session_id", 1}, {"data_b64", "QQ"}}, "bad input base64: ..."},
      {"endpoint-input", Json{{"endpoint", "e"}, {"data_b64", "A==="}},
       "bad endpoint-input base64: ..."},
      {"spawn", Json{{"program", "/bin/sh"}}, "bad spawn payload: missing field `rows`"},
      {"spawn", spawn_json("/nonexistent/program", {}), "spawn failed: ..."},
      {"subscribe", Json{{"session_id", 1}, {"from_seq", 0}, {"intent", "boss"}},
       "bad subscribe payload: unknown variant `boss`, expected ..."},
      {"unsubscribe", Json::array(), "bad unsubscribe payload: ..."},
      {"resize", Json{{"session_id", 1}, {"rows", 70000}, {"cols", 1}}, "bad resize payload: ..."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.kind) + " " + tc.payload.dump());
    c.send(tc.kind, tc.payload);
    std::string got = error_text(c);
    if (tc.text.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(tc.text.substr(0, tc.text.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, tc.text);
    }
  }
  // The failed spawn used no id: the first session still gets 1.
  c.send("spawn", sh("exit 0"));
  EXPECT_EQ(spawned_id(c), 1u);
  c.send("unsubscribe", Json{{"session_id", 12345}});  // not an error, no reply
  c.send("sessions");
  EXPECT_EQ(c.expect("sessions-reply").kind, "sessions-reply");
}

TEST_F(BrokerTest, UnsubscribeOfAnUnknownSessionIsNotedOnStandardErrorOnly) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto c = client();
  ::testing::internal::CaptureStderr();
  c.send("unsubscribe", Json{{"session_id", 12345}});
  c.send("unsubscribe", Json{{"session_id", 18446744073709551615ull}});
  c.send("sessions");
  // Requests on one connection run in order: had either unsubscribe answered,
  // its frame would come before the sessions reply.
  auto next = c.next_other();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(next.kind, "sessions-reply") << next.payload.dump();
  EXPECT_TRUE(c.outputs.empty());
  EXPECT_NE(err.find("DBG unsubscribe: no session 12345\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DBG unsubscribe: no session 18446744073709551615\n"), std::string::npos) << err;
}

// ---- Session requests with real children -----------------------------------

TEST_F(BrokerTest, SpawnOutputExitAndReaping) {
  auto broker = start();
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->session_count(), 0u);
  auto c = client();
  c.send("spawn", sh("printf 'hello from child'; exit 3"));
  auto spawned = c.expect("spawned");
  const auto id = spawned.payload["session_id"].get<std::uint64_t>();
  EXPECT_EQ(id, 1u);
  ASSERT_TRUE(spawned.payload["pid"].is_number_unsigned());
  auto exit = c.expect("exit");
  EXPECT_EQ(exit.payload.dump(), fmt::format(R"({{"session_id":{},"code":3}})", id));
  // Output may trail the exit event; the child wrote it before exiting.
  EXPECT_TRUE(eventually([&] { return broker->session_count() == 0; }));
  EXPECT_EQ(broker->session_pid(id), std::nullopt);
  c.send("sessions");
  auto list = c.expect("sessions-reply");
  EXPECT_TRUE(list.payload["sessions"].empty());
  expect_contiguous(c.outputs, 0);
}

TEST_F(BrokerTest, ViewerReplaysFromAKeptSeq) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto a = client();
  a.send("spawn", sh("stty -echo; for i in 1 2 3 4 5 6; do echo line$i; done; exec cat", "owl-r"));
  const auto id = spawned_id(a);
  ASSERT_TRUE(a.wait_output("line6"));
  ASSERT_GE(a.outputs.size(), 1u);
  expect_contiguous(a.outputs, 0);
  const std::uint64_t from = a.outputs.size() / 2;

  auto v = client();
  v.send("subscribe", Json{{"session_id", id}, {"from_seq", from}, {"intent", "viewer"}});
  EXPECT_EQ(v.expect("subscribed").payload.dump(),
            fmt::format(R"({{"session_id":{},"role":"viewer"}})", id));
  // A viewer's backlog opens with the size, then replays from `from`.
  auto size = v.next_other();
  EXPECT_EQ(size.payload.dump(), fmt::format(R"({{"session_id":{},"rows":24,"cols":80}})", id));
  ASSERT_TRUE(v.pump_until([&] { return v.outputs.size() >= a.outputs.size() - from; }));
  expect_contiguous(v.outputs, from);
  for (std::size_t i = 0; i < v.outputs.size(); ++i) {
    EXPECT_EQ(v.outputs[i].payload, a.outputs[from + i].payload);
  }
  a.send("kill", Json{{"session_id", id}});
  EXPECT_EQ(v.expect("exit").payload["session_id"], id);
  EXPECT_EQ(a.expect("exit").payload["session_id"], id);
}

// A successor that subscribes "control" from its predecessor's next seq while
// output flows sees every later chunk exactly once.
TEST_F(BrokerTest, SuccessorControlTakesOverWithoutLossOrRepeat) {
  auto broker = start();
  ASSERT_TRUE(broker);
  // The child writes in batches and waits for a line between them, so that
  // no queue or ring ever holds more than a batch however slowly the
  // clients read: a loss or a repeat can then come only from the handoff.
  // Each line is one write, so a batch is at most that many chunks, well
  // below the ring's and the controller queue's 4096.
  constexpr int kLines = 20000;
  constexpr int kBatch = 2000;
  auto a = client();
  a.send("spawn", sh(fmt::format("stty -echo; i=0; while [ $i -lt {0} ]; do echo n$i; i=$((i+1)); "
                                 "if [ $((i % {1})) -eq 0 ] && [ $i -lt {0} ]; then read go; fi; done; "
                                 "echo END; exec cat",
                                 kLines, kBatch)));
  const auto id = spawned_id(a);
  // Chunks coalesce on a busy machine: hand off after the first few.
  ASSERT_TRUE(a.pump_until([&] { return a.outputs.size() >= 2; }));
  const std::uint64_t from = a.outputs.size();
  expect_contiguous(a.outputs, 0);
  const std::string before = a.output_text();

  // The predecessor reads on its own thread from now on, so that however
  // long the successor takes, the chunks still queued for it never leave it
  // a stalled reader whose connection the broker ends. It no longer
  // controls: its resize is refused.
  std::string refused;
  std::thread predecessor([&] { refused = a.expect("error").payload.value("message", std::string()); });
  auto b = client();
  b.send("subscribe", Json{{"session_id", id}, {"from_seq", from}});
  EXPECT_EQ(b.expect("subscribed").payload["role"], "controller");
  a.send("resize", Json{{"session_id", id}, {"rows", 30}, {"cols", 100}});

  // The first batch may have reached the predecessor whole (a busy reader
  // makes few large chunks): the stream is what it read, then the rest.
  auto first_batch_seen = [&] {
    const std::string marker = fmt::format("n{}\r\n", kBatch - 1);
    const std::string tail = before.substr(before.size() - std::min(before.size(), marker.size()));
    return b.pump_until([&] { return (tail + b.output_text()).find(marker) != std::string::npos; });
  };
  bool ended = true;
  for (int next = kBatch; next < kLines && ended; next += kBatch) {
    ended = next == kBatch ? first_batch_seen() : b.wait_output(fmt::format("n{}\r\n", next - 1));
    b.send("input", Json{{"session_id", id}, {"data_b64", b64("go\n")}});
  }
  // The terminal may hand over "END" and its line end in two reads.
  ended = ended && b.wait_output("END\r\n");
  predecessor.join();
  EXPECT_EQ(refused, "resize is controller-exclusive: only the interactive controller may resize");
  ASSERT_TRUE(ended);
  expect_contiguous(b.outputs, from);

  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += fmt::format("n{}\r\n", i);
  expected += "END\r\n";
  EXPECT_EQ(before + b.output_text(), expected);

  b.send("kill", Json{{"session_id", id}});
  b.expect("exit");
}

TEST_F(BrokerTest, TakeDisplacesAndControlIsBusy) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto a = client();
  a.send("spawn", spawn_json("/bin/cat", {}));
  const auto id = spawned_id(a);
  auto sub = [&](RawClient& c, const char* intent, const char* by) {
    c.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", intent}, {"by", by}});
    return c.expect("subscribed").payload.dump();
  };
  auto b = client();
  auto c = client();
  auto d = client();
  // The spawner has no label, so a labelled "control" replaces it.
  EXPECT_EQ(sub(b, "control", "bee"), fmt::format(R"({{"session_id":{},"role":"controller"}})", id));
  EXPECT_EQ(sub(c, "take", "sea"), fmt::format(R"({{"session_id":{},"role":"took_control"}})", id));
  EXPECT_EQ(b.expect("displaced").payload.dump(),
            fmt::format(R"({{"session_id":{},"by":"sea"}})", id));
  EXPECT_EQ(sub(d, "control", "dee"),
            fmt::format(R"({{"session_id":{},"role":"busy_controlled","by":"sea"}})", id));
  d.send("sessions");
  auto list = d.expect("sessions-reply");
  ASSERT_EQ(list.payload["sessions"].size(), 1u);
  EXPECT_EQ(list.payload["sessions"][0]["controller_by"], "sea");
  a.send("kill", Json{{"session_id", id}});
  c.expect("exit");
}

TEST_F(BrokerTest, ResizeIsControllerExclusive) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto a = client();
  a.send("spawn", sh("stty -echo; echo ready; read line; stty size; exec cat"));
  const auto id = spawned_id(a);
  ASSERT_TRUE(a.wait_output("ready"));
  auto v = client();
  v.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
  v.expect("subscribed");
  EXPECT_EQ(v.expect("size").payload["rows"], 24);

  auto stranger = client();
  for (RawClient* c : {&v, &stranger}) {
    c->send("resize", Json{{"session_id", id}, {"rows", 40}, {"cols", 120}});
    EXPECT_EQ(error_text(*c),
              "resize is controller-exclusive: only the interactive controller may resize");
  }
  a.send("resize", Json{{"session_id", id}, {"rows", 33}, {"cols", 111}});
  EXPECT_EQ(v.expect("size").payload.dump(),
            fmt::format(R"({{"session_id":{},"rows":33,"cols":111}})", id));
  a.send("input", Json{{"session_id", id}, {"data_b64", b64("go\n")}});
  EXPECT_TRUE(a.wait_output("33 111"));
  // The controller gets no "size" and no reply to its resize.
  a.send("sessions");
  EXPECT_EQ(a.next_other().kind, "sessions-reply");
  a.send("kill", Json{{"session_id", id}});
  a.expect("exit");
}

TEST_F(BrokerTest, KillSendsNoReplyAndTheExitIsReaped) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto a = client();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    a.send("spawn", spawn_json("/bin/cat", {}));
    ids.push_back(spawned_id(a));
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(broker->session_count(), 3u);
  for (auto id : ids) EXPECT_TRUE(broker->session_pid(id).has_value());
  for (auto id : ids) a.send("kill", Json{{"session_id", id}});
  std::set<std::uint64_t> exited;
  for (int i = 0; i < 3; ++i) {
    auto env = a.next_other();  // nothing but exits: kill has no reply
    ASSERT_EQ(env.kind, "exit");
    exited.insert(env.payload["session_id"].get<std::uint64_t>());
  }
  EXPECT_EQ(exited, (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(eventually([&] { return broker->session_count() == 0; }));
  a.send("subscribe", Json{{"session_id", 2}, {"from_seq", 0}});
  EXPECT_EQ(error_text(a), "no such session 2");
}

TEST_F(BrokerTest, InputWithOpIdRunsAtMostOnce) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto a = client();
  a.send("spawn", sh("stty -echo; echo ready; exec cat"));
  const auto id = spawned_id(a);
  ASSERT_TRUE(a.wait_output("ready"));
  auto input = [&](const std::string& text, std::optional<std::uint64_t> op, bool ack) {
    Json p{{"session_id", id}, {"data_b64", b64(text)}, {"ack", ack}};
    if (op) p["op_id"] = *op;
    a.send("input", p);
  };
  input("abc\n", 7, true);
  EXPECT_EQ(a.next_other().payload.dump(),
            fmt::format(R"({{"session_id":{},"op_id":7,"applied_now":true}})", id));
  input("abc\n", 7, true);
  EXPECT_EQ(a.next_other().payload.dump(),
            fmt::format(R"({{"session_id":{},"op_id":7,"applied_now":false}})", id));
  input("def\n", 8, false);   // runs, no reply
  input("ghi\n", std::nullopt, true);  // no op_id: no reply whatever ack says
  a.send("sessions");
  EXPECT_EQ(a.next_other().kind, "sessions-reply");
  ASSERT_TRUE(a.wait_output("ghi"));
  const std::string text = a.output_text();
  EXPECT_EQ(text.find("abc"), text.rfind("abc")) << text;
  EXPECT_NE(text.find("def"), std::string::npos);
  a.send("kill", Json{{"session_id", id}});
  a.expect("exit");
}

TEST_F(BrokerTest, EndpointInputDelivery) {
  auto broker = start();
  ASSERT_TRUE(broker);
  auto a = client();
  a.send("spawn", sh("stty -echo; echo ready; exec cat", "owl-e"));
  const auto id = spawned_id(a);
  ASSERT_TRUE(a.wait_output("ready"));
  auto other = client();
  other.send("endpoint-input", Json{{"endpoint", "owl-e"}, {"data_b64", b64("poke\n")}});
  EXPECT_EQ(other.next_other().payload.dump(), R"({"endpoint":"owl-e","delivered":true})");
  EXPECT_TRUE(a.wait_output("poke"));
  other.send("endpoint-input", Json{{"endpoint", "owl-nobody"}, {"data_b64", b64("x")}});
  EXPECT_EQ(other.next_other().payload.dump(), R"({"endpoint":"owl-nobody","delivered":false})");
  a.send("kill", Json{{"session_id", id}});
  a.expect("exit");
}

TEST_F(BrokerTest, DisconnectDetachesButNeverKills) {
  auto broker = start();
  ASSERT_TRUE(broker);
  std::uint64_t id = 0;
  {
    auto a = client();
    a.send("spawn", spawn_json("/bin/cat", {}));
    id = spawned_id(a);
    // A labelled controller that goes away with its connection...
    auto l = client();
    l.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"by", "ell"}});
    EXPECT_EQ(l.expect("subscribed").payload["role"], "controller");
    a.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
    a.expect("subscribed");
  }
  auto b = client();
  // ...drives the session no more once the clean-up has run.
  auto list = Json();
  EXPECT_TRUE(eventually([&] {
    b.send("sessions");
    list = b.expect("sessions-reply").payload;
    return list["sessions"].size() == 1 && list["sessions"][0]["controller_by"].is_null();
  })) << list.dump();
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["session_id"], id);
  // A labelled "control" is granted, not refused as busy.
  b.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"by", "bee"}});
  EXPECT_EQ(b.expect("subscribed").payload["role"], "controller");
  b.send("kill", Json{{"session_id", id}});
  b.expect("exit");
  EXPECT_TRUE(eventually([&] { return broker->session_count() == 0; }));
}

// The real publications into a real owl folder: driven_by follows the
// labelled controller and viewer_count the viewers, both cleared when their
// connections end.
TEST_F(BrokerTest, InfoJsonFollowsDriverAndViewersThroughTheOwlFolder) {
  auto broker = start();
  ASSERT_TRUE(broker);
  const std::string endpoint = "owl-info-" + name_;
  const std::filesystem::path owl = perch::owl_dir(endpoint);
  std::filesystem::create_directories(owl);
  testing::write_all(owl / "info.json",
                     R"({"id":"o1","started":"2026-01-01T00:00:00Z","pid":1,"session_id":"s","state":"running"})");
  auto fields = [&] {
    auto rec = info::read(owl);
    EXPECT_TRUE(rec.has_value());
    return rec ? std::pair(rec->driven_by, rec->viewer_count) : std::pair(std::optional<std::string>("<unreadable>"),
                                                                          std::optional<std::uint32_t>());
  };
  using Want = std::pair<std::optional<std::string>, std::optional<std::uint32_t>>;
  auto holds = [&](const Want& want) { return eventually([&] { return fields() == want; }); };

  auto a = client();
  a.send("spawn", spawn_json("/bin/cat", {}, endpoint));
  const auto id = spawned_id(a);
  EXPECT_TRUE(holds({std::nullopt, std::nullopt}));
  {
    auto l = client();
    l.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"by", "ell"}});
    EXPECT_EQ(l.expect("subscribed").payload["role"], "controller");
    EXPECT_TRUE(holds({"ell", std::nullopt}));
    {
      auto v1 = client();
      auto v2 = client();
      for (RawClient* v : {&v1, &v2}) {
        v->send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}});
        v->expect("subscribed");
      }
      EXPECT_TRUE(holds({"ell", 2u}));
    }
    EXPECT_TRUE(holds({"ell", std::nullopt}));  // a count of 0 is left out
  }
  EXPECT_TRUE(holds({std::nullopt, std::nullopt}));
  const std::string text = testing::read_all(owl / "info.json");
  EXPECT_EQ(text.find("driven_by"), std::string::npos) << text;
  EXPECT_EQ(text.find("viewer_count"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("state":"running")"), std::string::npos) << text;

  a.send("kill", Json{{"session_id", id}});
  EXPECT_TRUE(eventually([&] { return broker->session_count() == 0; }));
}

// A client chooses the endpoint, which names the owl folder: a name whose
// folder would lie outside the owlery, by its text or through a link below
// the owlery, gets nothing published (no lock file, no info.json change
// there) and one line on standard error, while the spawn and the session
// work as usual; a nested name inside keeps publishing.
TEST_F(BrokerTest, EndpointNamesOutsideTheOwleryPublishNothingAndStillSpawn) {
  auto broker = start();
  ASSERT_TRUE(broker);
  namespace fs = std::filesystem;
  const fs::path owlery = perch::owlery_dir();
  const std::string info =
      R"({"id":"o1","started":"2026-01-01T00:00:00Z","pid":1,"session_id":"s","state":"running"})";
  struct Case {
    std::string endpoint;
    fs::path lands_in;  // where the folder would be: given an info.json to be tempted by
    fs::path link = {};  // made a link to link_to, outside the data folder
    fs::path link_to = {};
  };
  const fs::path abs = root_ / "abs-owl";
  const std::string lbase = "lbase-" + name_;
  const std::string nbase = "nbase-" + name_;
  const Case cases[] = {
      {"..", owlery.parent_path()},
      {"../x", owlery.parent_path() / "x"},
      {"a/../../b", owlery.parent_path() / "b"},
      {abs.string(), abs},
      {"linked-" + name_, root_ / "linked", owlery / ("linked-" + name_), root_ / "linked"},
      {lbase + "-w2", root_ / "lbase" / "nested" / (lbase + "-w2"), owlery / lbase, root_ / "lbase"},
      {nbase + "-psyche", root_ / "nested" / (nbase + "-psyche"), owlery / nbase / "nested", root_ / "nested"},
  };
  fs::create_directories(owlery / "a");  // so that "a/.." resolves
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    fs::create_directories(tc.lands_in);
    testing::write_all(tc.lands_in / "info.json", info);
    if (!tc.link.empty()) {
      fs::create_directories(tc.link.parent_path());
      fs::create_symlink(tc.link_to, tc.link);
    }
    ::testing::internal::CaptureStderr();
    auto a = client();
    a.send("spawn", spawn_json("/bin/cat", {}, tc.endpoint));
    const auto id = spawned_id(a);
    ASSERT_NE(id, 0u);
    // A viewer and a labelled controller would each be published, before
    // their "subscribed" replies.
    auto v = client();
    EXPECT_EQ(subscribe_role(v, id, "intent", "viewer"), "viewer");
    auto c = client();
    EXPECT_EQ(subscribe_role(c, id, "by", "cee"), "controller");
    // The session still answers to its endpoint.
    c.send("sessions");
    EXPECT_EQ(c.expect("sessions-reply").payload["sessions"][0]["endpoint"], tc.endpoint);
    c.send("endpoint-input", Json{{"endpoint", tc.endpoint}, {"data_b64", b64("hi\n")}});
    EXPECT_EQ(c.expect("endpoint-injected").payload["delivered"], true);
    ASSERT_TRUE(c.wait_output("hi"));
    c.send("kill", Json{{"session_id", id}});
    c.expect("exit");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(eventually([&] { return broker->session_count() == 0; }));

    EXPECT_EQ(testing::read_all(tc.lands_in / "info.json"), info);
    EXPECT_FALSE(fs::exists(tc.lands_in / ".info.lock"));
    const std::string line = fmt::format(
        "OWL_DIR_REFUSED: session {} endpoint \"{}\" names a folder outside the owlery; its info.json is not "
        "published\n",
        id, tc.endpoint);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("OWL_DIR_REFUSED"), err.rfind("OWL_DIR_REFUSED")) << err;  // one line per session
    std::error_code ec;
    fs::remove(tc.lands_in / "info.json", ec);
  }

  // A nested owl inside the owlery publishes as before, and writes no line.
  const std::string nested = "team-" + name_ + "-w3";
  const fs::path owl = perch::owl_dir(nested);
  EXPECT_EQ(owl, owlery / ("team-" + name_) / "nested" / nested);
  fs::create_directories(owl);
  testing::write_all(owl / "info.json", info);
  ::testing::internal::CaptureStderr();
  auto a = client();
  a.send("spawn", spawn_json("/bin/cat", {}, nested));
  const auto id = spawned_id(a);
  auto c = client();
  c.send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"by", "cee"}});
  EXPECT_EQ(c.expect("subscribed").payload["role"], "controller");
  auto rec = info::read(owl);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->driven_by, std::optional<std::string>("cee"));
  EXPECT_TRUE(fs::exists(owl / ".info.lock"));
  c.send("kill", Json{{"session_id", id}});
  c.expect("exit");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("OWL_DIR_REFUSED"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return broker->session_count() == 0; }));
}

// The owl folder is opened afresh, without following a link, for every
// publication: a folder swapped for a link to outside the data folder after
// the spawn gets no lock file and no info.json change there, and publishing
// resumes once the real folder is back.
TEST_F(BrokerTest, OwlFolderSwappedForALinkAfterTheSpawnIsNotFollowed) {
  auto broker = start();
  ASSERT_TRUE(broker);
  namespace fs = std::filesystem;
  const std::string endpoint = "swapped-" + name_;
  const fs::path owl = perch::owl_dir(endpoint);
  const fs::path out = root_ / "swap-target";
  const std::string info =
      R"({"id":"o1","started":"2026-01-01T00:00:00Z","pid":1,"session_id":"s","state":"running"})";
  fs::create_directories(owl);
  fs::create_directories(out);
  testing::write_all(owl / "info.json", info);
  testing::write_all(out / "info.json", info);
  ::testing::internal::CaptureStderr();
  auto a = client();
  a.send("spawn", spawn_json("/bin/cat", {}, endpoint));
  const auto id = spawned_id(a);

  fs::rename(owl, root_ / "swap-real");
  fs::create_symlink(out, owl);
  // Each published (or not) before its reply.
  auto c = client();
  EXPECT_EQ(subscribe_role(c, id, "by", "cee"), "controller");
  auto v1 = client();
  EXPECT_EQ(subscribe_role(v1, id, "intent", "viewer"), "viewer");
  EXPECT_EQ(testing::read_all(out / "info.json"), info);
  EXPECT_FALSE(fs::exists(out / ".info.lock"));

  fs::remove(owl);
  fs::rename(root_ / "swap-real", owl);
  auto v2 = client();
  EXPECT_EQ(subscribe_role(v2, id, "intent", "viewer"), "viewer");
  auto rec = info::read(owl);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->viewer_count, std::optional<std::uint32_t>(2));
  EXPECT_EQ(rec->driven_by, std::nullopt);  // published while the link stood: gone nowhere
  c.send("kill", Json{{"session_id", id}});
  c.expect("exit");
  EXPECT_TRUE(eventually([&] { return broker->session_count() == 0; }));
  // Sound at the spawn: no refusal line; and a link met later is passed
  // over without one too.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("OWL_DIR_REFUSED"), std::string::npos) << err;
  EXPECT_EQ(err.find("INFO_PUBLISH_FAILED"), std::string::npos) << err;
  EXPECT_EQ(testing::read_all(out / "info.json"), info);
  EXPECT_FALSE(fs::exists(out / ".info.lock"));
}

}  // namespace
}  // namespace qel
