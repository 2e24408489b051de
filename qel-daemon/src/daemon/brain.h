// The brain: the client side of the broker's IPC for the role "brain".
// Owns one connection, the session it drives, its generation, and the
// expected numbers of the three numbered feeds (session output, network
// stream data, presence), against which it drops what it has already seen and
// refuses jumps. Does not own the session: the broker does, and a brain can be
// replaced by a successor (`handoff`) while the child keeps running.
//
// One BrainClient belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/brain_conn.h"
#include "daemon/brain_event.h"
#include "daemon/records.h"
#include "proto/error.h"

namespace qel {

// What a brain hands to its successor.
struct HandoffSnapshot {
  std::uint64_t session_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t gen_start = 0;
  bool operator==(const HandoffSnapshot&) const = default;
};

class BrainClient {
 public:
  using Deadline = BrainConn::Deadline;

  // Connects to the broker's socket by name and sends the hello.
  [[nodiscard]] static IoResult<BrainClient> cold_start(std::string_view name, std::uint64_t gen_start);
  // As cold_start, then subscribes as controller of the snapshot's session
  // from its output position. gen_start is taken from the argument, never
  // from the snapshot.
  [[nodiscard]] static IoResult<BrainClient> handoff(std::string_view name, const HandoffSnapshot& snap,
                                                     std::uint64_t gen_start);

  // The same two on an already connected stream (the hello is still sent).
  [[nodiscard]] static IoResult<BrainClient> cold_start_on(platform::Stream stream, std::uint64_t gen_start);
  [[nodiscard]] static IoResult<BrainClient> handoff_on(platform::Stream stream, const HandoffSnapshot& snap,
                                                        std::uint64_t gen_start);

  BrainClient(BrainClient&&) noexcept = default;
  BrainClient& operator=(BrainClient&&) noexcept = default;

  // Aborts when no session exists yet (a caller error).
  HandoffSnapshot snapshot() const;

  std::uint64_t generation() const { return generation_; }
  std::uint64_t gen_start() const { return gen_start_; }
  std::uint64_t next_seq() const { return next_seq_; }
  // "no active session" (not found) before a spawn or handoff set it.
  [[nodiscard]] IoResult<std::uint64_t> session_id() const;

  // Requests: each sends exactly one frame.
  [[nodiscard]] IoResult<Spawned> spawn(const SpawnReq& req);
  [[nodiscard]] IoResult<std::uint64_t> spawn_session(const SpawnReq& req);
  [[nodiscard]] IoResult<void> input(std::span<const std::uint8_t> bytes);
  [[nodiscard]] IoResult<void> input(std::string_view bytes);
  [[nodiscard]] IoResult<void> kill();
  [[nodiscard]] IoResult<void> subscribe(std::uint64_t session_id, std::uint64_t from_seq, AttachIntent intent,
                                         std::optional<std::string> by);
  [[nodiscard]] IoResult<void> resubscribe(std::uint64_t session_id, std::uint64_t from_seq);
  [[nodiscard]] IoResult<void> send_request(std::string_view kind, Json payload);

  // Reads frames until one yields an event; duplicates of the numbered feeds
  // are dropped on the way, jumps fail with the feed's gap text and leave the
  // expected number unchanged.
  [[nodiscard]] IoResult<BrainEvent> next_event_within(Deadline deadline);
  // With the brain's read deadline (none unless set by use_reader_thread).
  [[nodiscard]] IoResult<BrainEvent> next_event();

  // Appends output of any session to `transcript` until it holds `marker`;
  // gives the sequence number of the last accepted chunk of this brain's
  // session (0 when none). Checks before every read, so a marker already in
  // the transcript returns at once.
  [[nodiscard]] IoResult<std::uint64_t> read_until_output(std::string_view marker, brain::Bytes& transcript);

  // Moves reading onto a reader thread so that reads can wait with a
  // deadline; `read_deadline` becomes the deadline of next_event().
  void use_reader_thread(Deadline read_deadline = std::nullopt);
  bool is_threaded() const { return conn_.is_threaded(); }

 private:
  BrainClient(BrainConn conn, std::uint64_t gen_start) : conn_(std::move(conn)), gen_start_(gen_start) {}

  // The next envelope: a blocking read (direct form, deadline unused) or the
  // reader thread's next result (threaded form).
  IoResult<Envelope> read_envelope(Deadline deadline) { return conn_.read(deadline); }

  // Feed handlers, one per kind of the event table; nullopt drops the event.
  using Handled = IoResult<std::optional<BrainEvent>>;
  template <class Record>
  Handled plain(const Json& payload);
  Handled on_output(const Json& payload);
  Handled on_stream_data(const Json& payload);
  Handled on_presence(const Json& payload);
  struct KindEntry;
  static const KindEntry kKinds[];

  std::optional<std::uint64_t> session_;
  std::optional<std::uint64_t> presence_next_seq_;
  BrainConn conn_;
  Deadline read_deadline_;
  std::map<std::uint64_t, std::uint64_t> stream_next_seq_;
  // Empty for a cold-started brain: then all output is checked against
  // next_seq_ and a jump is an error. Seeded by a handoff: then each session
  // is tracked apart and a jump is accepted (the ring may have moved on).
  std::map<std::uint64_t, std::uint64_t> session_next_seq_;
  std::uint64_t generation_ = 0;
  std::uint64_t gen_start_ = 0;
  std::uint64_t next_seq_ = 0;
};

namespace brain {

// True when the needle's bytes occur in the haystack; an empty needle is
// always found.
[[nodiscard]] bool bytes_contain(std::span<const std::uint8_t> haystack, std::string_view needle);

}  // namespace brain
}  // namespace qel
