// The output reader of a surface: one thread that reads the child's output
// in chunks of at most 8192 bytes, answers each cursor-position query
// (ESC [ 6 n) with ESC [ 1 ; 1 R before the chunk moves on, and hands the
// chunk to the owner's sink. Does not own: what the sink does with it.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "platform/pty.h"
#include "term/surface.h"

namespace qel {

// Takes one chunk (1 to 8192 bytes) on the reader thread. The slice is
// borrowed from the reader's buffer: copy what you keep. `more` says the
// chunk is likely not the last of a burst (see OutputRelease); it is never
// set for a reader started without a release.
using OutputSink = std::function<void(std::span<const std::byte> chunk, bool more)>;
// A sink may hold back the work it owes per chunk (waking its consumers)
// while chunks come marked `more`. The reader guarantees the hold ends: a
// run of such chunks (at most kMoreInARow) is followed by a chunk without
// `more`, or, when no output comes within kHoldWindow or the reader stops,
// by a call of the release.
using OutputRelease = std::function<void()>;

// A thread that is detached, not terminated, when its handle goes.
class DetachedThread {
 public:
  DetachedThread() = default;
  explicit DetachedThread(std::thread t) : t_(std::move(t)) {}
  DetachedThread(DetachedThread&&) noexcept = default;
  DetachedThread& operator=(DetachedThread&& other) noexcept;
  ~DetachedThread();

  bool joinable() const { return t_.joinable(); }
  void join() { t_.join(); }

 private:
  std::thread t_;
};

struct ReaderHandle {
  // Ends the thread before its next read when set.
  std::shared_ptr<std::atomic<bool>> stop;
  // Complete cursor-position queries seen.
  std::shared_ptr<std::atomic<std::uint64_t>> queries_answered;
  // Bytes handed to the sink.
  std::shared_ptr<std::atomic<std::uint64_t>> bytes_read;
  DetachedThread thread;
};

namespace reader {

inline constexpr std::array<std::byte, 6> CURSOR_REPLY = {std::byte{0x1B}, std::byte{0x5B}, std::byte{0x31},
                                                         std::byte{0x3B}, std::byte{0x31}, std::byte{0x52}};
inline constexpr std::size_t kChunkBytes = 8192;
// Bounds how long a sink may hold back: 16 full chunks are 128 KiB.
inline constexpr std::size_t kMoreInARow = 16;
// A chunk this large is taken as part of a burst: the terminal hands a
// writer's output over in pieces of at most 4095 bytes, the next one often
// a moment after the read (so whether more is waiting right then says
// little). Echo and keystroke-sized output is never held, and costs no
// extra system call.
inline constexpr std::size_t kBurstChunkBytes = 2048;
// How long the reader waits for the next piece of a burst before it
// releases what the sink holds.
inline constexpr std::chrono::microseconds kHoldWindow{200};

// Takes the surface's output side and starts the reader thread on it; a
// second start gives SurfaceError::ReaderTaken and drops the sink uncalled.
[[nodiscard]] SurfaceResult<ReaderHandle> start(const std::shared_ptr<Surface>& surface, OutputSink sink,
                                               OutputRelease release = {});

// Starts the reader thread over an output side and the writer its replies
// go to. A thread that cannot be started is an i/o error (a session is
// started at a client's request: that must not stop the process).
[[nodiscard]] SurfaceResult<ReaderHandle> spawn_thread(platform::PtyReader output,
                                                       std::shared_ptr<SurfaceWriter> writer, OutputSink sink,
                                                       OutputRelease release = {});

// The thread body: reads until stop, end of stream or a read error.
void run(platform::PtyReader output, std::shared_ptr<SurfaceWriter> writer, OutputSink sink,
         OutputRelease release, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<std::uint64_t>> queries_answered,
         std::shared_ptr<std::atomic<std::uint64_t>> bytes_read);

// Counts the queries completed in `chunk`; `state` (0 to 3 pattern bytes
// matched) carries a query split across chunks to the next call.
[[nodiscard]] std::uint64_t count_cursor_queries(std::uint8_t& state, std::span<const std::byte> chunk);

}  // namespace reader
}  // namespace qel
