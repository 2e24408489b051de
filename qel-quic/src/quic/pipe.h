// An in-memory bidirectional byte pipe with a bound per direction: bytes
// written into one end are read from the other, in order. Each end splits
// into a read half and a write half. A direction holds only the bytes in
// flight (as the chunks they were written in), never its bound up front, so
// an idle pipe costs a few hundred bytes.
// Owns: the two buffers and their back-pressure. Does not own: framing.
// Used only from tasks on the executor it was made with (quic/async.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "proto/error.h"
#include "quic/async.h"

namespace qel::quic {

namespace detail {
struct PipeBuffer;
}

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::shared_ptr<detail::PipeBuffer> b) : buf_(std::move(b)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& o) noexcept;
  ~PipeReader();

  // Reads at least one byte and at most out.size(), waiting while the buffer
  // is empty; 0 means the write half was shut down or dropped (end of stream).
  [[nodiscard]] Task<IoResult<std::size_t>> read(std::span<std::uint8_t> out);
  // The next bytes, at least 1 and at most `max` (> 0), handed over as
  // written where they fit, without a buffer of the caller's; nullopt at
  // the end of the stream.
  [[nodiscard]] Task<IoResult<std::optional<std::vector<std::uint8_t>>>> read_chunk(std::size_t max);

 private:
  std::shared_ptr<detail::PipeBuffer> buf_;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(std::shared_ptr<detail::PipeBuffer> b) : buf_(std::move(b)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& o) noexcept;
  ~PipeWriter();  // dropping the write half shuts it down

  // Writes every byte, waiting while the direction holds its bound. Fails with
  // BrokenPipe "pipe closed" once the read half is gone or after shutdown().
  [[nodiscard]] Task<IoResult<void>> write_all(std::span<const std::uint8_t> bytes);
  // The reader sees end of stream after the bytes already written.
  void shutdown();
  // Bytes written and not yet read.
  [[nodiscard]] std::size_t in_flight() const;

 private:
  std::shared_ptr<detail::PipeBuffer> buf_;
};

// One end of a pipe: the read half of one direction and the write half of
// the other.
class PipeEnd {
 public:
  PipeEnd(PipeReader r, PipeWriter w) : reader_(std::move(r)), writer_(std::move(w)) {}
  [[nodiscard]] std::pair<PipeReader, PipeWriter> split() && {
    return {std::move(reader_), std::move(writer_)};
  }

 private:
  PipeReader reader_;
  PipeWriter writer_;
};

// A pipe whose two directions each hold at most `capacity` bytes (> 0).
[[nodiscard]] std::pair<PipeEnd, PipeEnd> pipe(asio::any_io_executor ex, std::size_t capacity);

}  // namespace qel::quic
