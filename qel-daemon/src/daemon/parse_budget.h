// The memory that frame bodies being parsed may hold at once, across all of
// a broker's connections. Owns: admitting parses by the length of their body,
// fairly. Does not own: reading bodies or parsing them (daemon/codec.h).
//
// A parse holds many times its body in JSON values (a one-digit number, two
// bytes of text, becomes a sixteen-byte value): sixteen maximum frames of
// numbers parsed at once reached 3 GB. The broker owns the one ParseBudget of
// the process, the design's one process-wide limiter.
//
// Bodies up to kSmallFrame bytes draw on a small lane of their own, so that
// large frames waiting never hold them up; larger bodies draw on the large
// lane (one maximum frame at a time, or several smaller ones). Within a lane
// parses are admitted first come, first served: a body waits while an earlier
// one waits, or until the lane has room for it. A body longer than its lane's
// whole capacity is admitted alone, once the lane is empty. The broker keeps
// a large body's lease until the request's values are gone (after its
// handler), a small one's only through the parse.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qel {

class ParseBudget {
 public:
  static constexpr std::size_t kSmallFrame = 64 * 1024;        // bytes of one body
  static constexpr std::size_t kSmallLane = 4 * 1024 * 1024;   // bytes of bodies parsed at once
  static constexpr std::size_t kLargeLane = 16 * 1024 * 1024;  // bytes of bodies parsed at once

  // A granted share; given back when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    void reset();
    // The parse had to queue for its share: other large parses ran first.
    [[nodiscard]] bool waited() const { return waited_; }

   private:
    friend class ParseBudget;
    Lease(ParseBudget* budget, bool small, std::size_t bytes, bool waited)
        : budget_(budget), small_(small), bytes_(bytes), waited_(waited) {}
    ParseBudget* budget_ = nullptr;
    bool small_ = false;
    std::size_t bytes_ = 0;
    bool waited_ = false;
  };

  ParseBudget() : ParseBudget(kSmallLane, kLargeLane) {}
  ParseBudget(std::size_t small_lane, std::size_t large_lane)
      : small_(small_lane), large_(large_lane) {}

  // Waits until a body of `bytes` may be parsed; the lease must not outlive
  // the budget.
  [[nodiscard]] Lease acquire(std::size_t bytes);

  // Parses waiting in each lane now (for tests).
  [[nodiscard]] std::size_t waiting_small() const { return small_.waiting(); }
  [[nodiscard]] std::size_t waiting_large() const { return large_.waiting(); }

 private:
  // One lane, behind its own lock. Neither lane's lock is held while the
  // other's is taken, nor during a parse.
  class Lane {
   public:
    explicit Lane(std::size_t capacity) : capacity_(capacity) {}
    // True when the caller had to wait.
    bool take(std::size_t bytes);
    void give(std::size_t bytes);
    std::size_t waiting() const;

   private:
    const std::size_t capacity_;
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable changed_;
    std::size_t used_ = 0;           // bytes of the parses admitted
    std::uint64_t next_ticket_ = 0;  // the ticket the next caller takes
    std::uint64_t admitting_ = 0;    // the ticket admitted next
  };

  Lane small_;
  Lane large_;
};

}  // namespace qel
