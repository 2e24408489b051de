/*
 * Implements the brain's side of the broker link. The constructors connect, send the one-way hello
 * and, for a handoff, seed the session, generation and output position from the snapshot before
 * resubscribing. Each request wraps a record in an envelope and writes one frame.
 * next_event_within reads envelopes, finds the kind in kKinds and runs its handler. The handlers
 * for output, stream data and presence compare each number with an expected one, drop lower ones,
 * and refuse or accept higher ones. spawn and read_until_output loop on next_event, so they move
 * the same counters.
 */
#include "daemon/brain.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "daemon/b64.h"
#include "daemon/transport.h"

namespace qel {
namespace {

const char kNoSession[] = "no active session";
const char kExitedEarly[] = "session exited before the expected output arrived";

// Every decode, base64 and numbering failure in this file is reported with the InvalidData kind
// through this helper.
IoError invalid(std::string text) { return IoError(ErrorKind::InvalidData, std::move(text)); }

// Keeps the text from record::from_json and only changes its error type, so a wrong or missing
// field surfaces as InvalidData from next_event.
template <class Record>
IoResult<Record> decode(const Json& payload) {
  auto r = record::from_json<Record>(payload);
  if (!r) return std::unexpected(invalid(std::move(r.error())));
  return std::move(*r);
}

// Returns the decoded bytes as uint8_t rather than std::byte, the element type of brain::Bytes
// that events and transcripts use.
IoResult<brain::Bytes> decode_b64(const std::string& text) {
  auto raw = b64::decode(text);
  if (!raw) return std::unexpected(invalid(std::move(raw.error())));
  brain::Bytes out(raw->size());
  std::ranges::transform(*raw, out.begin(), [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
  return out;
}

// seq + 1, refusing the one value that would wrap: a broker that numbers a
// chunk u64::MAX is broken, and wrapping would make every later chunk look
// like a duplicate.
IoResult<std::uint64_t> after(std::uint64_t seq) {
  if (seq == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(invalid(fmt::format("sequence number {} cannot be followed", seq)));
  }
  return seq + 1;
}

}  // namespace

// The event table: kinds in the order the reader tests them, each with the
// handler that decodes (and for the numbered feeds, checks) its payload.
struct BrainClient::KindEntry {
  std::string_view kind;
  // Called through this->*, so a handler can read and move this client's expected numbers.
  Handled (BrainClient::*handle)(const Json& payload);
};

// A kind absent from this table is returned as Other with its envelope untouched. plain<Record>
// builds a BrainEvent straight from the record, so each Record listed here must also be an
// alternative of BrainEvent::Value.
const BrainClient::KindEntry BrainClient::kKinds[] = {
    {OutputEvent::KIND, &BrainClient::on_output},
    {Spawned::KIND, &BrainClient::plain<Spawned>},
    {ExitEvent::KIND, &BrainClient::plain<ExitEvent>},
    {SubscribedReply::KIND, &BrainClient::plain<SubscribedReply>},
    {SizeEvent::KIND, &BrainClient::plain<SizeEvent>},
    {DisplacedEvent::KIND, &BrainClient::plain<DisplacedEvent>},
    {ViewerEvictedEvent::KIND, &BrainClient::plain<ViewerEvictedEvent>},
    {AppliedEvent::KIND, &BrainClient::plain<AppliedEvent>},
    {NetStatusReply::KIND, &BrainClient::plain<NetStatusReply>},
    {NetDialed::KIND, &BrainClient::plain<NetDialed>},
    {NetStreamOpened::KIND, &BrainClient::plain<NetStreamOpened>},
    {NetSent::KIND, &BrainClient::plain<NetSent>},
    {NetStreamsReply::KIND, &BrainClient::plain<NetStreamsReply>},
    {SessionsReply::KIND, &BrainClient::plain<SessionsReply>},
    {PairJoinReply::KIND, &BrainClient::plain<PairJoinReply>},
    {NetStreamData::KIND, &BrainClient::on_stream_data},
    {NetStreamEof::KIND, &BrainClient::plain<NetStreamEof>},
    {NetPresenceEvent::KIND, &BrainClient::on_presence},
    {ErrorEvent::KIND, &BrainClient::plain<ErrorEvent>},
};

// Output and NetStreamData are the brain's own decoded forms with no KIND of their own, so they
// map back to the wire records' kinds. Other gives the envelope's own kind, and every other
// alternative gives its type's KIND.
std::string_view BrainEvent::kind() const {
  return std::visit(
      []<class T>(const T& event) -> std::string_view {
        if constexpr (std::is_same_v<T, Other>) return event.kind;
        else if constexpr (std::is_same_v<T, Output>) return OutputEvent::KIND;
        else if constexpr (std::is_same_v<T, NetStreamData>) return qel::NetStreamData::KIND;
        else return T::KIND;
      },
      value);
}

// ---- construction ----

IoResult<BrainClient> BrainClient::cold_start(std::string_view name, std::uint64_t gen_start) {
  // A connect failure is passed through unchanged and nothing is sent.
  auto stream = transport::connect(name);
  if (!stream) return std::unexpected(stream.error());
  return cold_start_on(std::move(*stream), gen_start);
}

IoResult<BrainClient> BrainClient::handoff(std::string_view name, const HandoffSnapshot& snap,
                                           std::uint64_t gen_start) {
  auto stream = transport::connect(name);
  if (!stream) return std::unexpected(stream.error());
  return handoff_on(std::move(*stream), snap, gen_start);
}

IoResult<BrainClient> BrainClient::cold_start_on(platform::Stream stream, std::uint64_t gen_start) {
  // The hello is one-way: the broker sends nothing back for it.
  if (auto r = transport::send_hello(stream, Role::Brain); !r) return std::unexpected(r.error());
  // A new client starts in direct form with generation 0, no session, next_seq_ 0 and every feed
  // map empty; the empty session map selects the cold-start output rule.
  return BrainClient(BrainConn::direct(std::move(stream)), gen_start);
}

IoResult<BrainClient> BrainClient::handoff_on(platform::Stream stream, const HandoffSnapshot& snap,
                                              std::uint64_t gen_start) {
  auto client = cold_start_on(std::move(stream), gen_start);
  if (!client) return client;
  // Fields are set only after the hello went out. For a snapshot {7, 4, 10, 55} the client gets
  // session 7, generation 5 and next_seq_ 10, while gen_start stays the argument.
  client->session_ = snap.session_id;
  // This entry makes session_next_seq_ non-empty, which switches on_output to per-session
  // tracking; nothing in this file empties it again.
  client->session_next_seq_.emplace(snap.session_id, snap.next_seq);
  client->generation_ = snap.generation + 1;
  client->next_seq_ = snap.next_seq;
  // On failure the client (and its connection) is dropped here.
  if (auto r = client->resubscribe(snap.session_id, snap.next_seq); !r) return std::unexpected(r.error());
  return client;
}

HandoffSnapshot BrainClient::snapshot() const {
  // fatal ends the process instead of returning an error, so callers must make sure a session
  // exists first.
  if (!session_) fatal("snapshot before a session exists");
  return HandoffSnapshot{*session_, generation_, next_seq_, gen_start_};
}

IoResult<std::uint64_t> BrainClient::session_id() const {
  if (!session_) return io_error(ErrorKind::NotFound, kNoSession);
  return *session_;
}

// start_reader does nothing on a connection that is already threaded, but the deadline is still
// replaced.
void BrainClient::use_reader_thread(Deadline read_deadline) {
  conn_.start_reader();
  read_deadline_ = read_deadline;
}

// ---- requests ----

IoResult<void> BrainClient::send_request(std::string_view kind, Json payload) {
  return conn_.write(Envelope::make(std::string(kind), std::move(payload)));
}

// Sends one spawn frame, then reads events until a Spawned or an Error arrives. Every other event
// read meanwhile, output included, is not handed back to the caller, though output still moves the
// expected numbers.
IoResult<Spawned> BrainClient::spawn(const SpawnReq& req) {
  if (auto r = send_request(SpawnReq::KIND, record::to_json(req)); !r) return std::unexpected(r.error());
  for (;;) {
    // Output may come before the reply; it still passes the output check.
    auto ev = next_event();
    if (!ev) return std::unexpected(ev.error());
    if (auto* spawned = ev->get_if<BrainEvent::Spawned>()) {
      // session_ changes only here, so a failed spawn keeps whatever session was active before.
      session_ = spawned->session_id;
      return std::move(*spawned);
    }
    if (auto* err = ev->get_if<BrainEvent::Error>()) return io_error(ErrorKind::Other, err->message);
  }
}

IoResult<std::uint64_t> BrainClient::spawn_session(const SpawnReq& req) {
  auto spawned = spawn(req);
  if (!spawned) return std::unexpected(spawned.error());
  return spawned->session_id;
}

IoResult<void> BrainClient::input(std::span<const std::uint8_t> bytes) {
  // Reinterprets the bytes as chars so both overloads share the string_view path and its base64
  // encoding.
  return input(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

IoResult<void> BrainClient::input(std::string_view bytes) {
  // Checked before anything is built, so with no session no frame reaches the broker.
  if (!session_) return io_error(ErrorKind::NotFound, kNoSession);
  InputReq req{*session_, b64::encode(bytes), std::nullopt, true};
  return send_request(InputReq::KIND, record::to_json(req));
}

IoResult<void> BrainClient::kill() {
  if (!session_) return io_error(ErrorKind::NotFound, kNoSession);
  return send_request(KillReq::KIND, record::to_json(KillReq{*session_}));
}

IoResult<void> BrainClient::subscribe(std::uint64_t session_id, std::uint64_t from_seq, AttachIntent intent,
                                      std::optional<std::string> by) {
  // Only a handed-off client keeps per-session entries. Resetting the entry to from_seq lets a
  // replay from an earlier point through: an entry at 10 and a subscribe from 4 make chunk 4
  // acceptable. A cold client's map stays empty, so subscribing does not change its output rule.
  if (!session_next_seq_.empty()) session_next_seq_[session_id] = from_seq;
  return send_request(SubscribeReq::KIND, record::to_json(SubscribeReq{session_id, from_seq, intent, std::move(by)}));
}

IoResult<void> BrainClient::resubscribe(std::uint64_t session_id, std::uint64_t from_seq) {
  // Always asks for control and names no subscriber, the form handoff_on uses.
  return subscribe(session_id, from_seq, AttachIntent::Control, std::nullopt);
}

// ---- events ----

template <class Record>
BrainClient::Handled BrainClient::plain(const Json& payload) {
  // Kinds without a number are never dropped: the result is either an event or a decode error.
  auto rec = decode<Record>(payload);
  if (!rec) return std::unexpected(rec.error());
  return BrainEvent{std::move(*rec)};
}

BrainClient::Handled BrainClient::on_output(const Json& payload) {
  auto ev = decode<OutputEvent>(payload);
  if (!ev) return std::unexpected(ev.error());
  const bool per_session = !session_next_seq_.empty();
  // A session not yet tracked starts at whatever number it first carries.
  std::uint64_t& expected =
      per_session ? session_next_seq_.try_emplace(ev->session_id, ev->seq).first->second : next_seq_;
  // Returning nullopt makes next_event_within read the next frame instead of yielding an event.
  if (ev->seq < expected) return std::nullopt;  // already seen
  // Only the cold path refuses a jump, and then expected is left as it was. The per-session path
  // resyncs: with 13 expected, chunk 15 is accepted and 16 becomes expected.
  if (ev->seq > expected && !per_session) {
    return std::unexpected(invalid(fmt::format("output gap: got seq {} want {}", ev->seq, expected)));
  }
  auto next = after(ev->seq);
  if (!next) return std::unexpected(next.error());
  // The number is taken before the data is decoded, so a chunk with bad base64 still uses up its
  // number and its successor is accepted.
  expected = *next;
  // In cold mode expected is next_seq_ itself, for any session. In per-session mode next_seq_
  // follows only the brain's own session.
  if (session_ == ev->session_id) next_seq_ = *next;
  auto data = decode_b64(ev->data_b64);
  if (!data) return std::unexpected(data.error());
  return BrainEvent{BrainEvent::Output{ev->session_id, ev->seq, std::move(*data)}};
}

BrainClient::Handled BrainClient::on_stream_data(const Json& payload) {
  auto ev = decode<qel::NetStreamData>(payload);
  if (!ev) return std::unexpected(ev.error());
  // Each stream's first chunk sets its start, whatever its number. After that the stream must be
  // gapless, in both modes.
  std::uint64_t& expected = stream_next_seq_.try_emplace(ev->stream_id, ev->seq).first->second;
  if (ev->seq < expected) return std::nullopt;
  if (ev->seq > expected) {
    return std::unexpected(
        invalid(fmt::format("stream {} gap: got seq {} want {}", ev->stream_id, ev->seq, expected)));
  }
  auto next = after(ev->seq);
  if (!next) return std::unexpected(next.error());
  expected = *next;
  auto data = decode_b64(ev->data_b64);
  if (!data) return std::unexpected(data.error());
  return BrainEvent{BrainEvent::NetStreamData{ev->stream_id, ev->seq, std::move(*data)}};
}

BrainClient::Handled BrainClient::on_presence(const Json& payload) {
  auto ev = decode<NetPresenceEvent>(payload);
  if (!ev) return std::unexpected(ev.error());
  // The host chooses the feed's first number; whatever comes first is it.
  if (!presence_next_seq_) presence_next_seq_ = ev->seq;
  if (ev->seq < *presence_next_seq_) return std::nullopt;
  if (ev->seq > *presence_next_seq_) {
    return std::unexpected(
        invalid(fmt::format("presence gap: got seq {} want {}", ev->seq, *presence_next_seq_)));
  }
  auto next = after(ev->seq);
  if (!next) return std::unexpected(next.error());
  presence_next_seq_ = *next;
  return BrainEvent{std::move(*ev)};
}

// The deadline is given to each read separately, so the call can wait longer than one deadline in
// total when duplicates are dropped. Read, decode and numbering errors end the call at once.
IoResult<BrainEvent> BrainClient::next_event_within(Deadline deadline) {
  for (;;) {
    auto env = read_envelope(deadline);
    if (!env) return std::unexpected(env.error());
    const auto* entry = std::ranges::find(kKinds, env->kind, &KindEntry::kind);
    if (entry == std::end(kKinds)) return BrainEvent{std::move(*env)};
    auto handled = (this->*(entry->handle))(env->payload);
    if (!handled) return std::unexpected(handled.error());
    if (*handled) return std::move(**handled);
  }
}

IoResult<BrainEvent> BrainClient::next_event() { return next_event_within(read_deadline_); }

// Output of every session is appended, while Exit of any session or an Error ends the call; other
// events are skipped. The result is next_seq_ - 1: after chunks 0, 1 and 2 it is 2. When nothing
// was accepted it is 0, the same value that chunk 0 gives.
IoResult<std::uint64_t> BrainClient::read_until_output(std::string_view marker, brain::Bytes& transcript) {
  for (;;) {
    if (brain::bytes_contain(transcript, marker)) return next_seq_ == 0 ? 0 : next_seq_ - 1;
    auto ev = next_event();
    if (!ev) return std::unexpected(ev.error());
    if (auto* out = ev->get_if<BrainEvent::Output>()) {
      transcript.insert(transcript.end(), out->data.begin(), out->data.end());
    } else if (ev->is<BrainEvent::Exit>()) {
      return io_error(ErrorKind::UnexpectedEof, kExitedEarly);
    } else if (auto* err = ev->get_if<BrainEvent::Error>()) {
      return io_error(ErrorKind::Other, err->message);
    }
  }
}

namespace brain {

// Compares each haystack byte with the needle's char cast to uint8_t, so multi-byte UTF-8 text
// matches byte for byte. The size check returns before the search when the needle is longer than
// the haystack.
bool bytes_contain(std::span<const std::uint8_t> haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  auto found = std::ranges::search(haystack, needle, [](std::uint8_t h, char n) {
    return h == static_cast<std::uint8_t>(n);
  });
  return !found.empty();
}

}  // namespace brain
}  // namespace qel
