// The write half of one client connection behind its own lock. Every frame is
// written whole while the lock is held, so replies, writer threads, exit
// events and network pushes never interleave inside a frame. The shared
// handle's address stands for the connection in role checks.
// Lock order: always the last lock taken; never held while taking another.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "daemon/codec.h"
#include "platform/stream.h"

namespace qel {

class ConnWriter {
 public:
  explicit ConnWriter(platform::Stream write_half) : stream_(std::move(write_half)) {}

  // One whole frame under the lock.
  IoResult<void> write_frame(const Envelope& env) {
    auto bytes = codec::encode_frame(env);
    if (!bytes) return std::unexpected(bytes.error());
    return write_encoded(*bytes);
  }

  // A frame already encoded by codec::encode_frame (built once, shared by
  // every subscriber).
  IoResult<void> write_encoded(std::string_view frame) {
    std::lock_guard lock(mu_);
    return stream_.write_all(std::as_bytes(std::span(frame.data(), frame.size())));
  }

  // Ends the connection for its reader too (both directions).
  void shutdown() { stream_.shutdown(); }

 private:
  std::mutex mu_;  // guards whole-frame writes to stream_
  platform::Stream stream_;
};

using ConnWriterPtr = std::shared_ptr<ConnWriter>;

}  // namespace qel
