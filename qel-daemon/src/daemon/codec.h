// Frames on a byte stream: a u32 big-endian body length, then the body, the
// compact JSON text of one Envelope. read_frame and read_body make two
// exact reads per frame and no read-ahead, so nothing of the next frame is
// consumed; FrameReader reads ahead for a stream's one long-lived reader.
// Holds no state and no lock: threads sharing a stream serialize whole
// write_frame calls themselves (daemon/conn_writer.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "daemon/frame.h"
#include "platform/stream.h"
#include "proto/error.h"

namespace qel::codec {

// The length prefix before every body: u32 big-endian.
inline constexpr std::size_t kLengthBytes = 4;
inline void put_length(char* out, std::uint32_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}
[[nodiscard]] inline std::uint32_t get_length(const std::byte* in) {
  return (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16) | (std::uint32_t(in[2]) << 8) |
         std::uint32_t(in[3]);
}

// One frame; "frame too large: {} bytes" (invalid data) before any body byte
// is allocated when the length is above MAX_FRAME_LEN.
[[nodiscard]] IoResult<Envelope> read_frame(const platform::Stream& stream);
// The same, failing with ErrorKind::TimedOut when the whole frame has not
// arrived by `deadline`.
[[nodiscard]] IoResult<Envelope> read_frame(const platform::Stream& stream,
                                            std::chrono::steady_clock::time_point deadline);

// The steps of read_frame before the parse, for a reader that parses under
// its own terms (the broker, within its ParseBudget): the body of one frame.
[[nodiscard]] IoResult<std::string> read_body(const platform::Stream& stream);
[[nodiscard]] IoResult<std::string> read_body(const platform::Stream& stream,
                                              std::chrono::steady_clock::time_point deadline);

// Frame bodies off one stream through a small read-ahead buffer: one system
// call takes the length prefix with its body, or several small frames that
// arrived together. Bytes past the current frame are consumed into the
// buffer, so one reader serves the stream from then on.
class FrameReader {
 public:
  static constexpr std::size_t kReadAhead = 8 * 1024;

  explicit FrameReader(const platform::Stream& stream);
  // True when the next frame is buffered whole: read_body will not block.
  [[nodiscard]] bool frame_buffered() const;
  // As codec::read_body.
  [[nodiscard]] IoResult<std::string> read_body();

 private:
  IoResult<void> read_exact(std::span<std::byte> out);
  std::size_t take(std::span<std::byte> out);

  const platform::Stream* stream_;
  std::unique_ptr<std::byte[]> buf_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

// Writes one whole frame; nothing is written when the body is too large.
[[nodiscard]] IoResult<void> write_frame(const platform::Stream& stream, const Envelope& env);

// The complete frame bytes (length prefix and body), for an event built once
// and written to many connections.
[[nodiscard]] IoResult<std::string> encode_frame(const Envelope& env);

// The Envelope of one frame body: one JSON value (whitespace allowed), read
// by the record rules; a repeated envelope key and nesting deeper than 128
// levels ("recursion limit exceeded") are refused. Invalid data on failure.
[[nodiscard]] IoResult<Envelope> decode_body(std::string_view body);
// The same for a body the caller gives up: a large string value that is
// most of it (a base64 payload) takes the body's storage instead of a copy.
[[nodiscard]] IoResult<Envelope> decode_owned_body(std::string body);

namespace detail {
// decode_body without its short road for long plain strings: what the tests
// hold it to, result and refusal text alike.
[[nodiscard]] IoResult<Envelope> decode_body_reference(std::string_view body);
}  // namespace detail

}  // namespace qel::codec
