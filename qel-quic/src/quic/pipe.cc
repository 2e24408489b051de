#include "quic/pipe.h"

#include <algorithm>
#include <cstring>

namespace qel::quic {

namespace detail {

// One direction: a ring of `ring.size()` bytes.
struct PipeBuffer {
  PipeBuffer(asio::any_io_executor ex, std::size_t cap) : ring(cap), readable(ex), writable(ex) {}
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;  // index of the oldest byte
  std::size_t len = 0;
  bool write_closed = false;
  bool reader_gone = false;
  Notify readable;
  Notify writable;

  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), len);
    std::size_t first = std::min(n, ring.size() - head);
    std::memcpy(out.data(), ring.data() + head, first);
    std::memcpy(out.data() + first, ring.data(), n - first);
    head = (head + n) % ring.size();
    len -= n;
    return n;
  }
  std::size_t put(std::span<const std::uint8_t> in) {
    std::size_t n = std::min(in.size(), ring.size() - len);
    std::size_t tail = (head + len) % ring.size();
    std::size_t first = std::min(n, ring.size() - tail);
    std::memcpy(ring.data() + tail, in.data(), first);
    std::memcpy(ring.data(), in.data() + first, n - first);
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
    PipeReader old(std::move(*this));
    buf_ = std::move(o.buf_);
  }
  return *this;
}

PipeReader::~PipeReader() {
  if (!buf_) return;
  buf_->reader_gone = true;
  buf_->writable.notify_all();
}

Task<IoResult<std::size_t>> PipeReader::read(std::span<std::uint8_t> out) {
  auto b = buf_;
  if (!b) co_return std::unexpected(pipe_closed());
  if (out.empty()) co_return 0;
  while (b->len == 0) {
    if (b->write_closed) co_return 0;
    co_await b->readable.wait();
  }
  std::size_t n = b->take(out);
  b->writable.notify_all();
  co_return n;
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
  if (!buf_ || buf_->write_closed) return;
  buf_->write_closed = true;
  buf_->readable.notify_all();
}

Task<IoResult<void>> PipeWriter::write_all(std::span<const std::uint8_t> bytes) {
  auto b = buf_;
  if (!b) co_return std::unexpected(pipe_closed());
  while (!bytes.empty()) {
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
  if (capacity == 0) fatal("pipe capacity must be positive");
  auto ab = std::make_shared<detail::PipeBuffer>(ex, capacity);  // A writes, B reads
  auto ba = std::make_shared<detail::PipeBuffer>(ex, capacity);  // B writes, A reads
  return {PipeEnd(PipeReader(ba), PipeWriter(ab)), PipeEnd(PipeReader(ab), PipeWriter(ba))};
}

}  // namespace qel::quic
