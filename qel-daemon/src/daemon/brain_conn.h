// A brain's connection to the broker, in one of two forms: Direct, the stream
// read and written in place by the calling thread, or Threaded, where a reader
// thread hands every read result to a channel so that a read can wait with a
// deadline. Owns the stream (and the reader thread); knows nothing of events.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "daemon/codec.h"
#include "platform/stream.h"
#include "proto/channel.h"
#include "proto/error.h"

namespace qel {

class BrainConn {
 public:
  using Deadline = std::optional<std::chrono::milliseconds>;

  struct Direct {
    platform::Stream stream;
  };
  // The reader thread owns its own reference to the stream and is the only
  // sender on `rx`; it closes the channel when its read fails, after sending
  // that failure.
  struct Threaded {
    std::shared_ptr<Channel<IoResult<Envelope>>> rx;
    platform::Stream write_half;
    std::thread reader;
  };

  static BrainConn direct(platform::Stream stream);
  // Starts the reader thread on the stream.
  static BrainConn threaded(platform::Stream stream);

  BrainConn(BrainConn&&) noexcept = default;
  BrainConn& operator=(BrainConn&& other) noexcept;
  BrainConn(const BrainConn&) = delete;
  BrainConn& operator=(const BrainConn&) = delete;
  // Closes the connection; the broker treats that as a detach.
  ~BrainConn();

  bool is_threaded() const { return std::holds_alternative<Threaded>(form_); }

  // Direct: one blocking read; the deadline is not used. Threaded: the next
  // result from the reader thread, waiting at most the deadline when given.
  [[nodiscard]] IoResult<Envelope> read(Deadline deadline);
  [[nodiscard]] IoResult<void> write(const Envelope& env);

  // Turns a direct connection into a threaded one (no-op when threaded).
  void start_reader();

 private:
  explicit BrainConn(Direct d) : form_(std::move(d)) {}
  void close();

  std::variant<Direct, Threaded> form_;
};

}  // namespace qel
