// The write half of one client connection behind its own lock. Every frame is
// written whole while the lock is held, so replies, writer threads, exit
// events and network pushes never interleave inside a frame. The shared
// handle's address stands for the connection in role checks.
// Lock order: always the last lock taken; never held while taking another.
// The lock is handed out in arrival order: a writer thread streaming output
// cannot starve a reply or an exit event waiting for its turn.
// A failed write may leave part of a frame on the stream, so the first failure
// shuts the connection down and every later write fails at once: the client's
// reader sees the end instead of a torn frame, and no writer blocks again.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "daemon/codec.h"
#include "platform/stream.h"

namespace qel {

// A client that stops reading for this long while a frame is being written to
// it loses its connection, so it cannot hold up the exit events and writer
// threads of every session it watches.
inline constexpr std::chrono::seconds kClientSendTimeout{10};

// One subscriber writer thread's place on its connection, given back when the
// slot is dropped (with the thread's work).
class WriterSlot {
 public:
  WriterSlot(WriterSlot&& other) noexcept = default;
  WriterSlot& operator=(WriterSlot&&) = delete;
  ~WriterSlot() {
    if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  friend class ConnWriter;
  explicit WriterSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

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
    auto r = write_encoded_if(frame, [] { return true; });
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // As write_encoded, but asks `still_wanted` once the turn is held and
  // writes nothing (false) when it says no: a check that must not race with
  // other writers of this connection (a replaced controller's replay).
  template <class Pred>
  IoResult<bool> write_encoded_if(std::string_view frame, Pred still_wanted) {
    Turn turn(*this);
    if (broken_) return io_error(ErrorKind::BrokenPipe, "connection already failed");
    if (!still_wanted()) return false;
    auto r = stream_.write_all(std::as_bytes(std::span(frame.data(), frame.size())));
    if (!r) {
      broken_ = true;
      stream_.shutdown();
      return std::unexpected(r.error());
    }
    return true;
  }

  // Several whole frames, in order, in one turn and one gathered write (a
  // writer thread takes every frame queued for it at once).
  IoResult<void> write_encoded_batch(std::span<const std::string_view> frames) {
    Turn turn(*this);
    if (broken_) return io_error(ErrorKind::BrokenPipe, "connection already failed");
    std::span<const std::byte> parts[kMaxBatch];
    for (std::size_t done = 0; done < frames.size();) {
      const std::size_t n = std::min(kMaxBatch, frames.size() - done);
      for (std::size_t i = 0; i < n; ++i) {
        parts[i] = std::as_bytes(std::span(frames[done + i].data(), frames[done + i].size()));
      }
      if (auto r = stream_.write_all_gathered(std::span(parts, n)); !r) {
        broken_ = true;
        stream_.shutdown();
        return std::unexpected(r.error());
      }
      done += n;
    }
    return {};
  }

  // Ends the connection for its reader too (both directions).
  void shutdown() { stream_.shutdown(); }

  // A place for one more writer thread on this connection; none once `max`
  // are taken, so that one client cannot hold threads without bound.
  [[nodiscard]] std::optional<WriterSlot> claim_writer_slot(std::size_t max) {
    std::size_t n = writers_->load(std::memory_order_acquire);
    do {
      if (n >= max) return std::nullopt;
    } while (!writers_->compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return WriterSlot(writers_);
  }
  std::size_t writer_count() const { return writers_->load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t kMaxBatch = 64;  // frames per gathered write

  // A ticket lock: whole frames per turn, turns in arrival order.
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
  bool broken_ = false;        // written only by the turn holder
  platform::Stream stream_;
  // Live writer threads holding a slot; shared with their slots.
  std::shared_ptr<std::atomic<std::size_t>> writers_ = std::make_shared<std::atomic<std::size_t>>(0);
};

using ConnWriterPtr = std::shared_ptr<ConnWriter>;

}  // namespace qel
