#include "term/reader.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace qel {

DetachedThread& DetachedThread::operator=(DetachedThread&& other) noexcept {
  if (this != &other) {
    if (t_.joinable()) t_.detach();
    t_ = std::move(other.t_);
  }
  return *this;
}

DetachedThread::~DetachedThread() {
  if (t_.joinable()) t_.detach();
}

namespace reader {

namespace {
constexpr std::array<std::byte, 4> kQuery = {std::byte{0x1B}, std::byte{0x5B}, std::byte{0x36}, std::byte{0x6E}};
constexpr std::byte kEsc{0x1B};
}  // namespace

std::uint64_t count_cursor_queries(std::uint8_t& state, std::span<const std::byte> chunk) {
  std::uint64_t count = 0;
  const std::byte* const begin = chunk.data();
  const std::byte* const end = begin + chunk.size();
  for (const std::byte* p = begin; p < end; ++p) {
    if (state == 0) {
      // Outside a query only an ESC matters: skip to the next one.
      p = static_cast<const std::byte*>(std::memchr(p, static_cast<int>(kEsc), static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
    }
    const std::byte b = *p;
    if (b == kQuery[state]) {
      if (++state == kQuery.size()) {
        state = 0;
        ++count;
      }
    } else {
      state = b == kEsc ? 1 : 0;
    }
  }
  return count;
}

namespace {
// How long a reply waits for the input writer to let go of the terminal.
constexpr std::chrono::milliseconds kReplyLockWait{50};

// Never holds up the output: a child that asks but does not read its input
// would otherwise stop its own output for good. Replies that find the input
// full, or the writer held past kReplyLockWait, are dropped.
void answer_cursor_queries(SurfaceWriter& writer, std::uint64_t count) {
  std::unique_lock lock(writer.mu, std::try_to_lock);
  const auto deadline = std::chrono::steady_clock::now() + kReplyLockWait;
  while (!lock.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)lock.try_lock();
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    auto n = writer.out.write_now(CURSOR_REPLY);
    if (!n || *n < CURSOR_REPLY.size()) return;
  }
}
}  // namespace

void run(platform::PtyReader output, std::shared_ptr<SurfaceWriter> writer, OutputSink sink,
         OutputRelease release, std::shared_ptr<std::atomic<bool>> stop,
         std::shared_ptr<std::atomic<std::uint64_t>> queries_answered,
         std::shared_ptr<std::atomic<std::uint64_t>> bytes_read) {
  std::uint8_t state = 0;
  std::array<std::byte, kChunkBytes> buf;
  // Chunks marked `more` since the last one that was not or the release.
  std::size_t held = 0;
  auto release_held = [&] {
    if (held > 0) release();
    held = 0;
  };
  for (;;) {
    if (stop->load(std::memory_order_relaxed)) return release_held();
    // Within a burst the next piece is often there already: a wait without
    // a timeout finds it without arming a timer or joining the terminal's
    // wait queues, which the timed wait does even when it need not sleep.
    if (held > 0 && !output.wait_readable(std::chrono::microseconds{0}) && !output.wait_readable(kHoldWindow)) {
      release_held();
      continue;
    }
    auto got = output.read(buf);
    if (!got) {
      if (got.error().kind == ErrorKind::Interrupted) continue;
      return release_held();
    }
    if (*got == 0) return release_held();
    std::span<const std::byte> chunk(buf.data(), *got);
    if (std::uint64_t count = count_cursor_queries(state, chunk); count > 0) {
      answer_cursor_queries(*writer, count);
      queries_answered->fetch_add(count, std::memory_order_relaxed);
    }
    const bool more = release && held < kMoreInARow && chunk.size() >= kBurstChunkBytes;
    held = more ? held + 1 : 0;
    sink(chunk, more);
    bytes_read->fetch_add(*got, std::memory_order_relaxed);
  }
}

SurfaceResult<ReaderHandle> spawn_thread(platform::PtyReader output, std::shared_ptr<SurfaceWriter> writer,
                                         OutputSink sink, OutputRelease release) {
  ReaderHandle handle{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<std::atomic<std::uint64_t>>(0), DetachedThread()};
  try {
    handle.thread =
        DetachedThread(std::thread(run, std::move(output), std::move(writer), std::move(sink), std::move(release),
                                   handle.stop, handle.queries_answered, handle.bytes_read));
  } catch (const std::system_error& e) {
    return std::unexpected(
        SurfaceError::io(IoError(ErrorKind::Other, std::string("failed to spawn thread: ") + e.what())));
  }
  return handle;
}

SurfaceResult<ReaderHandle> start(const std::shared_ptr<Surface>& surface, OutputSink sink,
                                  OutputRelease release) {
  auto output = surface->take_reader();
  if (!output) return std::unexpected(output.error());
  return spawn_thread(std::move(*output), surface->writer(), std::move(sink), std::move(release));
}

}  // namespace reader
}  // namespace qel
