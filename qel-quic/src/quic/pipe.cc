/*
 * Each direction of the pipe is a shared PipeBuffer that holds the written chunks, an unread count
 * checked against cap, two close flags and two Notify waiters. Writers put bytes and wake
 * `readable`; readers take bytes and wake `writable`, so each side waits on the other's progress.
 * Dropping a half sets the flag that ends the other side's wait: a dropped writer means end of
 * stream, and a dropped reader makes writes fail. pipe() crosses two buffers so that each end
 * reads one and writes the other.
 */
#include "quic/pipe.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace qel::quic {

namespace detail {

// Writes that leave the last chunk at most this big are appended to it.
constexpr std::size_t kJoinBytes = 4096;  // bytes

// One direction: the chunks written and not yet read, at most `cap` bytes.
struct PipeBuffer {
  PipeBuffer(asio::any_io_executor ex, std::size_t capacity) : cap(capacity), readable(ex), writable(ex) {}
  const std::size_t cap;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t front_off = 0;  // bytes of chunks.front() already read
  std::size_t len = 0;        // unread bytes
  bool write_closed = false;
  bool reader_gone = false;
  Notify readable;
  Notify writable;

  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t n = 0;
    while (n < out.size() && !chunks.empty()) {
      auto& front = chunks.front();
      // A partly read chunk keeps its place through front_off. For example, reading 10 from chunks
      // of 6 and 8 bytes takes all 6, then 4 of the 8, leaving front_off at 4.
      const std::size_t k = std::min(out.size() - n, front.size() - front_off);
      std::memcpy(out.data() + n, front.data() + front_off, k);
      n += k;
      front_off += k;
      if (front_off == front.size()) {
        chunks.pop_front();
        front_off = 0;
      }
    }
    len -= n;
    return n;
  }
  std::vector<std::uint8_t> take_chunk(std::size_t max) {
    // Callers enter only when len > 0, so `chunks` is non-empty.
    auto& front = chunks.front();
    // An unread chunk that fits is moved out without a copy. Otherwise up to `max` bytes are
    // copied, possibly across chunks: with 40 unread of a 50-byte front chunk and a 30-byte next
    // one, max 100 copies 70.
    if (front_off == 0 && front.size() <= max) {
      std::vector<std::uint8_t> whole = std::move(front);
      chunks.pop_front();
      len -= whole.size();
      return whole;
    }
    std::vector<std::uint8_t> part(std::min(max, len));
    part.resize(take(part));
    return part;
  }
  std::size_t put(std::span<const std::uint8_t> in) {
    // Bounded by the free space; e.g. cap 8, len 5 and a 10-byte write put 3 bytes. A return of 0
    // makes write_all wait.
    const std::size_t n = std::min(in.size(), cap - len);
    if (n == 0) return 0;
    // Small writes join the last chunk, so many of them cost their bytes
    // rather than a chunk each.
    if (!chunks.empty() && chunks.back().size() + n <= kJoinBytes) {
      chunks.back().insert(chunks.back().end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      chunks.emplace_back(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    }
    len += n;
    return n;
  }
};

}  // namespace detail

namespace {
IoError pipe_closed() { return IoError(ErrorKind::BrokenPipe, "pipe closed"); }
}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    // The temporary's destructor releases the old buffer first, so its writer sees the reader
    // gone.
    PipeReader old(std::move(*this));
    buf_ = std::move(o.buf_);
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (!buf_) return;
  buf_->reader_gone = true;
  // Wakes a waiting write_all so it fails instead of waiting forever.
  buf_->writable.notify_all();
}

Task<IoResult<std::size_t>> PipeReader::read(std::span<std::uint8_t> out) {
  // The local copy keeps the buffer alive while suspended, even if this reader is moved or
  // destroyed.
  auto b = buf_;
  if (!b) co_return std::unexpected(pipe_closed());
  if (out.empty()) co_return 0;
  // Unread bytes are returned before end of stream; the loop re-checks after each wake.
  while (b->len == 0) {
    if (b->write_closed) co_return 0;
    co_await b->readable.wait();
  }
  std::size_t n = b->take(out);
  b->writable.notify_all();
  co_return n;
}

Task<IoResult<std::optional<std::vector<std::uint8_t>>>> PipeReader::read_chunk(std::size_t max) {
  auto b = buf_;
  if (!b) co_return std::unexpected(pipe_closed());
  // Unlike read() with an empty span, a zero max is fatal.
  if (max == 0) fatal("pipe read_chunk of 0 bytes");
  while (b->len == 0) {
    if (b->write_closed) co_return std::nullopt;
    co_await b->readable.wait();
  }
  auto chunk = b->take_chunk(max);
  b->writable.notify_all();
  co_return std::optional(std::move(chunk));
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    PipeWriter old(std::move(*this));
    buf_ = std::move(o.buf_);
  }
  return *this;
}

PipeWriter::~PipeWriter() { shutdown(); }

void PipeWriter::shutdown() {
  // Repeated calls, including the destructor's, do nothing.
  if (!buf_ || buf_->write_closed) return;
  buf_->write_closed = true;
  buf_->readable.notify_all();
}

std::size_t PipeWriter::in_flight() const { return buf_ ? buf_->len : 0; }

Task<IoResult<void>> PipeWriter::write_all(std::span<const std::uint8_t> bytes) {
  auto b = buf_;
  if (!b) co_return std::unexpected(pipe_closed());
  while (!bytes.empty()) {
    // Checked on every round, so a shutdown or a reader drop while waiting ends the write; bytes
    // already put stay readable.
    if (b->write_closed || b->reader_gone) co_return std::unexpected(pipe_closed());
    std::size_t n = b->put(bytes);
    if (n > 0) {
      bytes = bytes.subspan(n);
      b->readable.notify_all();
    } else {
      co_await b->writable.wait();
    }
  }
  co_return IoResult<void>{};
}

std::pair<PipeEnd, PipeEnd> pipe(asio::any_io_executor ex, std::size_t capacity) {
  // With zero capacity put() could never make progress.
  if (capacity == 0) fatal("pipe capacity must be positive");
  auto ab = std::make_shared<detail::PipeBuffer>(ex, capacity);  // A writes, B reads
  auto ba = std::make_shared<detail::PipeBuffer>(ex, capacity);  // B writes, A reads
  // The first end reads ba and writes ab, and the second end the reverse.
  return {PipeEnd(PipeReader(ba), PipeWriter(ab)), PipeEnd(PipeReader(ab), PipeWriter(ba))};
}

}  // namespace qel::quic
