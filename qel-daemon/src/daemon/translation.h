// A session's translation program: a helper process that turns events for the
// session's endpoint into key strokes. The pump hands it one event at a time,
// pushes the keys it answers with into the session's stdin queue until it
// commits, and holds the session's direct input back meanwhile. A program
// that fails to answer in time, or cannot be written to, is terminated and
// the session goes on with raw input.
// Owns: the link kept in the session's entry, the process handle, the pump,
// the stdout reader and the input capture. Does not own: the line formats
// (daemon/translation_lines.h), the key tables (daemon/translation_keys.h),
// or the stdin queue (daemon/stdin_queue.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/stdin_queue.h"
#include "daemon/translation_keys.h"
#include "daemon/translation_lines.h"
#include "platform/pipe_io.h"
#include "platform/spawn.h"
#include "platform/stream.h"
#include "proto/channel.h"
#include "proto/error.h"

namespace qel {

inline constexpr std::chrono::milliseconds DEFAULT_INJECT_COMMIT_DEADLINE{5000};
inline constexpr std::chrono::milliseconds TRANSLATOR_EXIT_WAIT{500};
inline constexpr std::chrono::milliseconds TRANSLATOR_EXIT_POLL{20};

using KeyCmdChannel = Channel<KeyCmd>;
using EventChannel = Channel<std::string>;

// Direct input held back while the program handles an event.
// Lock: `mu_` guards buffer_ and active_; held only to begin, offer or take,
// never while pushing to the stdin queue, never with another lock.
class InputCapture {
 public:
  // An event starts: capture from now on, with an empty buffer.
  void begin();
  // Appends the bytes and gives true while capturing; false otherwise.
  [[nodiscard]] bool offer(std::span<const std::uint8_t> bytes);
  // The whole buffer, emptied; when it was already empty, capturing ends in
  // the same step and nullopt is returned.
  [[nodiscard]] std::optional<translation::Bytes> take_chunk();
  bool active() const;

 private:
  mutable std::mutex mu_;
  translation::Bytes buffer_;
  bool active_ = false;
};

// One running translation program. Shared by the link, the pump and input
// handlers; the last holder's release shuts the program down.
// Locks: `stdin_mu_` guards stdin_ and is held for one whole line, so lines
// never interleave; `child_mu_` guards child_ and is held through a
// shutdown's exit wait. Never both at once, never with another lock.
class Translator {
 public:
  // Starts `program` with no arguments, stdin and stdout piped, stderr
  // inherited, and a reader thread turning its stdout into key commands.
  [[nodiscard]] static IoResult<std::shared_ptr<Translator>> spawn(const std::string& program,
                                                                   std::shared_ptr<KeyCmdChannel> key_cmds);

  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;
  ~Translator();

  std::uint32_t pid() const { return pid_; }

  // One line; success without writing once stdin is closed. A program that
  // leaves its input unread for longer than the commit deadline gets its
  // stdin closed and the write fails (a half-written line would corrupt
  // every later one).
  [[nodiscard]] IoResult<void> send(const ToBinary& msg);
  // Closes the program's stdin, which tells it to end.
  void close_stdin();
  // Closes stdin, waits up to TRANSLATOR_EXIT_WAIT for the exit (polled every
  // TRANSLATOR_EXIT_POLL), then kills; always reaps. Idempotent.
  void shutdown();

 private:
  Translator(std::uint32_t pid, platform::Fd stdin_fd, platform::Child child);

  const std::uint32_t pid_;
  std::mutex stdin_mu_;
  platform::Fd stdin_;  // invalid once closed
  std::mutex child_mu_;
  std::optional<platform::Child> child_;  // absent once reaped
};

// The sending end of a link's event channel. Dropping it (with the link)
// closes the channel, which ends the pump and shuts the program down.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventChannel> ch) : ch_(std::move(ch)) {}
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender() { ch_->close(); }

  // False once the pump has ended.
  [[nodiscard]] bool send(std::string event_text) const {
    return ch_->try_send(std::move(event_text)) == OfferResult::Accepted;
  }

 private:
  std::shared_ptr<EventChannel> ch_;
};

// Kept in the session's entry (shared). Live until `faulted` is set; there is
// no way back.
struct TranslationLink {
  EventSender events;
  std::shared_ptr<InputCapture> capture;
  std::shared_ptr<Translator> translator;
  std::shared_ptr<std::atomic<bool>> faulted;

  bool live() const { return !faulted->load(std::memory_order_relaxed); }
};

namespace translation {

// Body of the reader thread: each non-empty trimmed stdout line parsed as a
// key command and sent on; a bad line is reported and skipped. Ends at end
// of output, a read error, or a closed channel; closes the channel then.
void read_key_commands(platform::Fd stdout_fd, std::shared_ptr<KeyCmdChannel> key_cmds);

}  // namespace translation

namespace broker {

// Starts the program for a session: Init line, capture, pump. nullptr when
// the program cannot be started (reported on stderr; the session runs on
// raw input). The node is the machine name ("" when unknown).
[[nodiscard]] std::shared_ptr<TranslationLink> start_translation(const std::string& endpoint,
                                                                 std::shared_ptr<StdinQueue> stdin_queue,
                                                                 const std::string& program);
[[nodiscard]] std::shared_ptr<TranslationLink> start_translation(const std::string& endpoint,
                                                                 std::shared_ptr<StdinQueue> stdin_queue,
                                                                 const std::string& program,
                                                                 const std::string& node);

// True when the link's capture is active and took the bytes (the caller then
// does not queue them); false without a link or when not capturing.
[[nodiscard]] bool capture_input(const TranslationLink* link, std::span<const std::uint8_t> bytes);

// Body of the pump thread (detached by start_translation).
void translation_pump_thread(std::shared_ptr<StdinQueue> stdin_queue, std::shared_ptr<Translator> translator,
                             std::shared_ptr<InputCapture> capture, std::shared_ptr<std::atomic<bool>> faulted,
                             std::shared_ptr<EventChannel> events, std::shared_ptr<KeyCmdChannel> key_cmds);

// Pushes captured input, one chunk per round, until a round finds nothing;
// that round also ends the capture.
void flush_captured_input(InputCapture& capture, StdinQueue& stdin_queue);

// Gives the program up: sets the flag, reports on stderr, shuts it down.
void translation_fault(std::atomic<bool>& faulted, Translator& translator, std::string_view reason);

// QEL_INJECT_COMMIT_DEADLINE_MS as unsigned decimal milliseconds, read at
// every call; unset or not a number: DEFAULT_INJECT_COMMIT_DEADLINE.
[[nodiscard]] std::chrono::milliseconds inject_commit_deadline();

}  // namespace broker
}  // namespace qel
