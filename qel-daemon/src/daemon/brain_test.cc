/*
 * Tests BrainClient over a socket pair whose other end is a FakeBroker. spawn and the event reads
 * block, so each test first writes the broker's replies and events into the socket buffer, then
 * calls the client and checks what it yields and what it wrote. The tests cover the numbering
 * rules of the three feeds in cold and handed-off clients, the exact request frames and error
 * texts, and the event alternative chosen for each kind. They also cover read_until_output and how
 * the direct and threaded connections report a closed or silent broker.
 */
#include "daemon/brain.h"

#include <poll.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/b64.h"
#include "daemon/codec.h"
#include "platform/stream.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

std::string enc(std::string_view s) { return b64::encode(s); }

// Rows 24 and cols 80 appear in the spawn payload that spawned_session checks.
SpawnReq spawn_req(std::string program, std::vector<std::string> args = {}) {
  SpawnReq req;
  req.program = std::move(program);
  req.args = std::move(args);
  req.rows = 24;
  req.cols = 80;
  return req;
}

// Payload builders for the three numbered feeds; the data is base64-encoded here just as the
// broker sends it.
Json output(std::uint64_t session, std::uint64_t seq, std::string_view data = "x") {
  return Json{{"session_id", session}, {"seq", seq}, {"data_b64", enc(data)}};
}
Json stream_data(std::uint64_t stream, std::uint64_t seq, std::string_view data = "d") {
  return Json{{"stream_id", stream}, {"seq", seq}, {"data_b64", enc(data)}};
}
// A presence payload whose only varying field is seq.
Json presence(std::uint64_t seq) {
  return Json{{"seq", seq}, {"kind", "connected"}, {"conn_id", 1}, {"remote_id_hex", std::string(64, 'a')}};
}
Json size_event(std::uint64_t session = 1) { return Json{{"session_id", session}, {"rows", 24}, {"cols", 80}}; }

// The broker's end of a socket pair, driven by the test: it reads what the
// brain sends and writes the frames a scenario needs, ahead of the brain's
// reads (the socket buffer holds them).
class FakeBroker {
 public:
  // The brain end can be taken once, by cold or handed_off; the test keeps the peer end for the
  // broker's whole life.
  FakeBroker() {
    auto pair = platform::stream_pair();
    EXPECT_TRUE(pair.has_value());
    brain_end_ = std::move(pair->first);
    peer_ = std::move(pair->second);
  }

  platform::Stream take_brain_end() { return std::move(brain_end_); }

  void send(std::string kind, Json payload) {
    ASSERT_TRUE(codec::write_frame(peer_, Envelope::make(std::move(kind), std::move(payload))).has_value());
  }
  Envelope recv() {
    auto env = codec::read_frame(peer_);
    EXPECT_TRUE(env.has_value()) << (env ? "" : env.error().text);
    return env ? *env : Envelope{};
  }
  // True when the brain has written nothing that is waiting to be read.
  bool nothing_pending() {
    // A zero timeout makes poll return at once; 0 means the brain's end has written nothing
    // unread.
    pollfd p{peer_.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  IoResult<Envelope> read_raw() { return codec::read_frame(peer_); }
  // Shuts the peer down so the brain's next read of the socket ends.
  void close() { peer_.shutdown(); }

 private:
  platform::Stream brain_end_;
  platform::Stream peer_;
};

// Also consumes the hello and checks that its payload is exactly protocol version 1 and role
// brain, so later recv calls see only requests.
BrainClient cold(FakeBroker& fake, std::uint64_t gen_start = 100) {
  auto c = BrainClient::cold_start_on(fake.take_brain_end(), gen_start);
  EXPECT_TRUE(c.has_value());
  Envelope hello = fake.recv();
  EXPECT_EQ(hello.kind, "hello");
  EXPECT_EQ(hello.payload, (Json{{"protocol_version", 1}, {"role", "brain"}}));
  return std::move(*c);
}

// Expects two frames in order: the hello, then a control subscribe from the snapshot's next_seq
// with no by field.
BrainClient handed_off(FakeBroker& fake, HandoffSnapshot snap, std::uint64_t gen_start) {
  auto c = BrainClient::handoff_on(fake.take_brain_end(), snap, gen_start);
  EXPECT_TRUE(c.has_value());
  EXPECT_EQ(fake.recv().kind, "hello");
  Envelope sub = fake.recv();
  EXPECT_EQ(sub.kind, "subscribe");
  EXPECT_EQ(sub.payload.dump(),
            fmt::format(R"({{"session_id":{},"from_seq":{},"intent":"control"}})", snap.session_id, snap.next_seq));
  return std::move(*c);
}

// Reads the next event and expects it to be output with this seq.
void expect_output(BrainClient& c, std::uint64_t session, std::uint64_t seq) {
  auto ev = c.next_event();
  ASSERT_TRUE(ev.has_value()) << ev.error().text;
  auto* out = ev->get_if<BrainEvent::Output>();
  ASSERT_NE(out, nullptr) << "got " << ev->kind();
  EXPECT_EQ(out->session_id, session);
  EXPECT_EQ(out->seq, seq);
}

void expect_error(const IoResult<BrainEvent>& ev, ErrorKind kind, std::string_view text) {
  ASSERT_FALSE(ev.has_value()) << "got event " << ev->kind();
  EXPECT_EQ(ev.error().kind, kind);
  EXPECT_EQ(ev.error().text, text);
}

std::uint64_t spawned_session(FakeBroker& fake, BrainClient& c, std::uint64_t id) {
  // The Spawned reply is queued before spawn is called because spawn blocks until it reads one.
  fake.send("spawned", Json{{"session_id", id}, {"pid", 4242}});
  auto s = c.spawn(spawn_req("findstr", {"."}));
  EXPECT_TRUE(s.has_value());
  // The request frame is read only after spawn returns; the socket buffer held it meanwhile.
  EXPECT_EQ(fake.recv().payload.dump(),
            R"({"program":"findstr","args":["."],"rows":24,"cols":80,"endpoint":""})");
  return s ? s->session_id : 0;
}

// Chunks 0, 1, 2 and a repeated 1 end with next_seq 3. The snapshot carries session 1, generation
// 0 and the gen_start of 100 given by cold.
TEST(BrainClient, ColdStartAcceptsInOrderAndDropsDuplicates) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  EXPECT_EQ(c.generation(), 0u);
  EXPECT_EQ(c.gen_start(), 100u);
  spawned_session(fake, c, 1);
  for (std::uint64_t s : {0, 1, 2, 1}) fake.send("output", output(1, s));
  fake.send("size", size_event());
  for (std::uint64_t s : {0, 1, 2}) expect_output(c, 1, s);
  // The repeated 1 is dropped without an event: the next one is the size.
  auto ev = c.next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->is<BrainEvent::Size>());
  EXPECT_EQ(c.next_seq(), 3u);
  EXPECT_EQ(c.snapshot(), (HandoffSnapshot{1, 0, 3, 100}));
}

// The two chunks arrive before the Spawned reply, so spawn reads and discards them, yet they still
// move next_seq to 2.
TEST(BrainClient, OutputBeforeSpawnedReplyAdvancesNextSeq) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  fake.send("output", output(1, 0));
  fake.send("output", output(1, 1));
  EXPECT_EQ(spawned_session(fake, c, 1), 1u);
  EXPECT_EQ(c.next_seq(), 2u);
}

// Chunk 5 while 3 is expected fails without moving the counter, so the chunk 3 queued behind it is
// still accepted.
TEST(BrainClient, ColdStartGapFailsAndKeepsTheExpectedNumber) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  spawned_session(fake, c, 1);
  for (std::uint64_t s : {0, 1, 2, 5, 3}) fake.send("output", output(1, s));
  for (std::uint64_t s : {0, 1, 2}) expect_output(c, 1, s);
  expect_error(c.next_event(), ErrorKind::InvalidData, "output gap: got seq 5 want 3");
  EXPECT_EQ(c.next_seq(), 3u);
  expect_output(c, 1, 3);  // the next read still expects 3
  EXPECT_EQ(c.next_seq(), 4u);
}

TEST(BrainClient, HandoffTracksPerSessionAndAcceptsJumps) {
  FakeBroker fake;
  // Generation becomes 4 + 1. Chunks 8 and 9 are below the snapshot's next_seq of 10 and are
  // dropped silently.
  BrainClient c = handed_off(fake, HandoffSnapshot{7, 4, 10, 55}, 99);
  EXPECT_EQ(c.generation(), 5u);
  EXPECT_EQ(c.gen_start(), 99u);  // the argument, not the snapshot's 55
  EXPECT_EQ(c.session_id().value(), 7u);
  for (std::uint64_t s : {8, 9, 10, 11, 12}) fake.send("output", output(7, s));
  for (std::uint64_t s : {10, 11, 12}) expect_output(c, 7, s);
  EXPECT_EQ(c.snapshot(), (HandoffSnapshot{7, 5, 13, 99}));

  // A jump on the per-session path is accepted (the ring may have moved on).
  fake.send("output", output(7, 15));
  expect_output(c, 7, 15);
  EXPECT_EQ(c.snapshot().next_seq, 16u);

  // Another session starts its own entry at whatever it first carries and
  // leaves next_seq alone.
  for (std::uint64_t s : {40, 41, 39}) fake.send("output", output(3, s));
  fake.send("output", output(7, 16));
  expect_output(c, 3, 40);
  expect_output(c, 3, 41);
  expect_output(c, 7, 16);  // 39 of session 3 was dropped
  EXPECT_EQ(c.next_seq(), 17u);
}

TEST(BrainClient, SubscribeResetsTheSessionEntryWhenTrackingPerSession) {
  FakeBroker fake;
  // The handoff leaves session 7 expecting 10. The viewer subscribe from 4 resets that, so chunk 4
  // is yielded instead of dropped.
  BrainClient c = handed_off(fake, HandoffSnapshot{7, 0, 10, 1}, 2);
  ASSERT_TRUE(c.subscribe(7, 4, AttachIntent::Viewer, "tui").has_value());
  EXPECT_EQ(fake.recv().payload.dump(), R"({"session_id":7,"from_seq":4,"intent":"viewer","by":"tui"})");
  fake.send("output", output(7, 4));
  expect_output(c, 7, 4);
}

TEST(BrainClient, PresenceFirstNumberIsFreeThenGapless) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  // The first 7 sets the counter to 8. Then 9 is a gap, the second 7 a duplicate, and 8 is the
  // next event returned.
  for (std::uint64_t s : {7, 9, 7, 8}) fake.send("net-presence-event", presence(s));
  auto first = c.next_event();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->is<BrainEvent::NetPresence>());
  EXPECT_EQ(first->get_if<BrainEvent::NetPresence>()->seq, 7u);
  expect_error(c.next_event(), ErrorKind::InvalidData, "presence gap: got seq 9 want 8");
  auto next = c.next_event();  // 7 again is dropped, 8 is the one expected
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->get_if<BrainEvent::NetPresence>()->seq, 8u);
}

TEST(BrainClient, StreamDataIsCheckedPerStream) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  // Streams 4 and 5 keep separate counters: stream 4's gap at 2 does not block stream 5's first
  // chunk, and stream 4's repeated 0 is skipped before its 1.
  fake.send("net-stream-data", stream_data(4, 0, "hello"));
  fake.send("net-stream-data", stream_data(4, 2));
  fake.send("net-stream-data", stream_data(5, 0));
  fake.send("net-stream-data", stream_data(4, 0));
  fake.send("net-stream-data", stream_data(4, 1));
  auto ev = c.next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(*ev->get_if<BrainEvent::NetStreamData>(),
            (BrainEvent::NetStreamData{4, 0, brain::Bytes{'h', 'e', 'l', 'l', 'o'}}));
  expect_error(c.next_event(), ErrorKind::InvalidData, "stream 4 gap: got seq 2 want 1");
  ev = c.next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->get_if<BrainEvent::NetStreamData>()->stream_id, 5u);
  ev = c.next_event();  // stream 4's 0 again is dropped
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->get_if<BrainEvent::NetStreamData>()->seq, 1u);
}

TEST(BrainClient, BadPayloadAndBadBase64AreInvalidData) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  // A null exit payload fails record decoding. The next output's data_b64 text fails base64
  // decoding after its number 0 was taken.
  fake.send("exit", nullptr);
  fake.send("output", Json{{"session_id", 1}, {"seq", 0}, {"data_b64", "QQ"}});
  fake.send("output", output(1, 1));
  auto ev = c.next_event();
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().kind, ErrorKind::InvalidData);
  ev = c.next_event();
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().kind, ErrorKind::InvalidData);
  // The bad chunk's number was still taken.
  expect_output(c, 1, 1);
}

TEST(BrainClient, NoSessionRefusesInputAndKillWithoutSending) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  // Both calls return the same NotFound error, and nothing_pending confirms that no frame was
  // written for either.
  for (auto r : {c.input("a"), c.kill()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().text, "no active session");
  }
  auto id = c.session_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().text, "no active session");
  EXPECT_TRUE(fake.nothing_pending());
}

TEST(BrainClient, InputAndKillFrames) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  spawned_session(fake, c, 3);
  ASSERT_TRUE(c.input("MARKER_1_DONE\r").has_value());
  Envelope in = fake.recv();
  EXPECT_EQ(in.kind, "input");
  // The payload is compared as dumped text, so field order and the ack flag are part of the check.
  EXPECT_EQ(in.payload.dump(), R"({"session_id":3,"data_b64":"TUFSS0VSXzFfRE9ORQ0=","ack":true})");
  ASSERT_TRUE(c.kill().has_value());
  Envelope k = fake.recv();
  EXPECT_EQ(k.kind, "kill");
  EXPECT_EQ(k.payload.dump(), R"({"session_id":3})");
}

TEST(BrainClient, SpawnErrorLeavesSessionAsItWas) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  // The error is queued before the spawn, so spawn returns it as Other; the spawn request was
  // still sent.
  fake.send("error", Json{{"message", "spawn failed: no such program"}});
  auto r = c.spawn(spawn_req("nope"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_EQ(r.error().text, "spawn failed: no such program");
  EXPECT_FALSE(c.session_id().has_value());
  EXPECT_EQ(fake.recv().kind, "spawn");

  // A second spawn replaces the session; a failing third leaves it.
  spawned_session(fake, c, 8);
  fake.send("error", Json{{"message", "spawn failed: again"}});
  EXPECT_FALSE(c.spawn(spawn_req("nope")).has_value());
  EXPECT_EQ(c.session_id().value(), 8u);
}

TEST(BrainClient, UnknownKindIsOtherWithTheEnvelopeUnchanged) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  Json payload = Json{{"z", 1}, {"a", Json::array({1, 2})}};
  // A kind outside the event table; its envelope must come back with kind, protocol version and
  // payload unchanged.
  fake.send("brain-restarted", payload);
  auto ev = c.next_event();
  ASSERT_TRUE(ev.has_value());
  const auto* other = ev->get_if<BrainEvent::Other>();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->kind, "brain-restarted");
  EXPECT_EQ(other->protocol_version, 1u);
  EXPECT_EQ(other->payload.dump(), payload.dump());
}

// Every kind the reader knows lands in its own alternative, in table order.
TEST(BrainClient, EveryKnownKindDecodesToItsVariant) {
  const std::string id(64, 'b');
  const struct {
    const char* kind;
    Json payload;
    std::size_t index;
  } cases[] = {
      {"output", output(1, 0), 0},
      {"spawned", Json{{"session_id", 1}, {"pid", nullptr}}, 1},
      {"exit", Json{{"session_id", 1}, {"code", -1}}, 2},
      {"subscribed", Json{{"session_id", 1}, {"role", "controller"}}, 3},
      {"size", size_event(), 4},
      {"displaced", Json{{"session_id", 1}, {"by", "tui"}}, 5},
      {"viewer_evicted", Json{{"session_id", 1}}, 6},
      {"applied", Json{{"session_id", 1}, {"op_id", 7}}, 7},
      {"net-status-reply", Json{{"enabled", false}, {"addr", nullptr}, {"conn_count", 0}}, 8},
      {"net-dialed", Json{{"conn_id", 1}, {"remote_id_hex", id}}, 9},
      {"net-stream-opened", Json{{"stream_id", 1}, {"conn_id", 1}}, 10},
      {"net-sent", Json{{"stream_id", 1}, {"op_id", 2}}, 11},
      {"net-streams-reply", Json{{"streams", Json::array()}}, 12},
      {"sessions-reply", Json{{"sessions", Json::array()}}, 13},
      {"pair-joined", Json{{"ok", true}}, 14},
      {"net-stream-data", stream_data(1, 0), 15},
      {"net-stream-eof", Json{{"stream_id", 1}, {"next_seq", 1}}, 16},
      {"net-presence-event", presence(0), 17},
      {"error", Json{{"message", "boom"}}, 18},
      {"endpoint-injected", Json{{"endpoint", "e"}, {"delivered", true}}, 19},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    // Each case uses a fresh broker and client, so numbered kinds start at their first number with
    // no earlier state.
    FakeBroker fake;
    BrainClient c = cold(fake);
    fake.send(tc.kind, tc.payload);
    auto ev = c.next_event();
    ASSERT_TRUE(ev.has_value()) << ev.error().text;
    // index checks the variant alternative, which follows the table order; kind checks the mapping
    // back to the wire name.
    EXPECT_EQ(ev->value.index(), tc.index);
    EXPECT_EQ(ev->kind(), tc.kind);
  }
}

TEST(BrainClient, ReadUntilOutputCollectsAcrossChunksAndSessions) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  spawned_session(fake, c, 1);
  // The marker is split across three chunks with a size event between them. It is only complete
  // once chunk 2 is appended, tail included, and the result is 2.
  fake.send("output", output(1, 0, "xx MARK"));
  fake.send("size", size_event());
  fake.send("output", output(1, 1, "ER_3_DO"));
  fake.send("output", output(1, 2, "NE tail"));
  brain::Bytes transcript;
  auto last = c.read_until_output("MARKER_3_DONE", transcript);
  ASSERT_TRUE(last.has_value()) << last.error().text;
  EXPECT_EQ(*last, 2u);
  EXPECT_EQ(std::string(transcript.begin(), transcript.end()), "xx MARKER_3_DONE tail");
}

TEST(BrainClient, ReadUntilOutputReturnsWithoutReadingWhenAlreadyFound) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  fake.close();  // any read would fail
  brain::Bytes transcript{'a', 'b', 'M', 'K'};
  // Both markers are already satisfied by the transcript, so no read happens and the result is 0
  // because next_seq is still 0. ZZ needs a read, which fails on the closed peer.
  for (std::string_view marker : {"", "MK"}) {
    SCOPED_TRACE(marker);
    auto r = c.read_until_output(marker, transcript);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, 0u);  // nothing accepted yet
  }
  EXPECT_FALSE(c.read_until_output("ZZ", transcript).has_value());
}

TEST(BrainClient, ReadUntilOutputEndsOnExitOrError) {
  const struct {
    const char* kind;
    Json payload;
    ErrorKind want_kind;
    const char* want_text;
  } cases[] = {
      {"exit", Json{{"session_id", 99}, {"code", 0}}, ErrorKind::UnexpectedEof,
       "session exited before the expected output arrived"},
      {"error", Json{{"message", "no such session 1"}}, ErrorKind::Other, "no such session 1"},
  };
  // The exit names session 99, not the brain's session 1, and still ends the call; output read
  // before it stays in the transcript.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    FakeBroker fake;
    BrainClient c = cold(fake);
    spawned_session(fake, c, 1);
    fake.send("output", output(1, 0, "partial"));
    fake.send(tc.kind, tc.payload);
    brain::Bytes transcript;
    auto r = c.read_until_output("MARKER", transcript);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, tc.want_kind);
    EXPECT_EQ(r.error().text, tc.want_text);
    EXPECT_EQ(std::string(transcript.begin(), transcript.end()), "partial");
  }
}

TEST(BrainClient, DirectReadOfAClosedConnectionIsUnexpectedEof) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  // In direct form the client reads the socket itself, so a shut peer shows up on the next read as
  // UnexpectedEof.
  fake.close();
  auto ev = c.next_event();
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().kind, ErrorKind::UnexpectedEof);
}

TEST(BrainClient, DroppingTheBrainClosesTheConnection) {
  // Leaving the inner scope destroys the client in both forms, and the peer's next read then ends
  // with UnexpectedEof.
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded);
    FakeBroker fake;
    {
      BrainClient c = cold(fake);
      if (threaded) c.use_reader_thread();
    }
    auto r = fake.read_raw();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
  }
}

TEST(BrainClient, ThreadedFormWaitsWithADeadlineAndReportsTheEnd) {
  FakeBroker fake;
  BrainClient c = cold(fake);
  c.use_reader_thread();
  EXPECT_TRUE(c.is_threaded());
  // With nothing queued, the 20 ms wait ends in TimedOut and the connection stays usable.
  expect_error(c.next_event_within(20ms), ErrorKind::TimedOut, "brain IPC read deadline elapsed");

  spawned_session(fake, c, 1);  // requests go out on the write half
  fake.send("output", output(1, 0));
  expect_output(c, 1, 0);

  fake.close();
  auto ev = c.next_event();  // the reader's own failure first
  ASSERT_FALSE(ev.has_value());
  EXPECT_EQ(ev.error().kind, ErrorKind::UnexpectedEof);
  // After the reader's own failure the channel is closed, so every later read, with or without a
  // deadline, gives the reader-ended text.
  expect_error(c.next_event(), ErrorKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)");
  expect_error(c.next_event_within(5ms), ErrorKind::UnexpectedEof,
               "brain IPC reader thread ended (conn closed)");
}

TEST(BrainBytes, ContainTable) {
  // MARKER_1_DONE must not match inside MARKER_10_DONE, and the last case compares multi-byte
  // UTF-8 text byte by byte.
  const struct {
    std::string_view hay, needle;
    bool want;
  } cases[] = {
      {"", "", true},          {"abc", "", true},     {"", "a", false},
      {"ab", "abc", false},    {"abc", "abc", true},  {"xxabcxx", "abc", true},
      {"MARKER_10_DONE", "MARKER_1_DONE", false},     {"aab", "ab", true},
      {"ab", "ba", false},     {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.hay);
    brain::Bytes hay(tc.hay.begin(), tc.hay.end());
    EXPECT_EQ(brain::bytes_contain(hay, tc.needle), tc.want);
  }
}

}  // namespace
}  // namespace qel
