// The write half of one client connection behind its own lock. Every frame is
// written whole while the lock is held, so replies, writer threads, exit
// events and network pushes never interleave inside a frame. The shared
// handle's address stands for the connection in role checks.
// Lock order: always the last lock taken; never held while taking another.
// The lock is handed out in arrival order: a writer thread streaming output
// cannot starve a reply or an exit event waiting for its turn.
#pragma once

#include <condition_variable>
#include <cstdint>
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
    Turn turn(*this);
    return stream_.write_all(std::as_bytes(std::span(frame.data(), frame.size())));
  }

  // Ends the connection for its reader too (both directions).
  void shutdown() { stream_.shutdown(); }

 private:
  // A ticket lock: one whole frame per turn, turns in arrival order.
  class Turn {
   public:
    explicit Turn(ConnWriter& w) : w_(w) {
      std::unique_lock lock(w_.mu_);
      const std::uint64_t ticket = w_.next_ticket_++;
      w_.cv_.wait(lock, [&] { return w_.serving_ == ticket; });
    }
    ~Turn() {
      {
        std::lock_guard lock(w_.mu_);
        ++w_.serving_;
      }
      w_.cv_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ConnWriter& w_;
  };

  std::mutex mu_;  // guards next_ticket_ and serving_ only (never held while writing)
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;  // the ticket whose holder may write stream_
  platform::Stream stream_;
};

using ConnWriterPtr = std::shared_ptr<ConnWriter>;

}  // namespace qel
