// In-process channels between threads: a bounded queue with non-blocking
// offers, and an unbounded one. Receivers drain what is queued after every
// sender is gone, then see the end.
// Owns: the queue and its one lock. Does not own: what the items mean.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qel {

enum class OfferResult { Accepted, Full, Closed };

// Whether a send wakes a sleeping receiver. Later leaves it asleep: the
// sender owes it a send with Now, a wake() or a close soon, which wakes it
// to take everything queued in one go.
enum class Wake { Now, Later };

// Lock: `mu_` guards items_, the closed flag and the waiter count; never
// held while an item's owner runs, so a send never blocks on a slow receiver.
// A send wakes a receiver only when one is asleep: a receiver busy with
// earlier items finds the new ones when it comes back.
template <class T>
class Channel {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Non-blocking: Full when at capacity, Closed when the receiver is gone
  // or the channel was closed.
  OfferResult try_send(T item, Wake when = Wake::Now) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return OfferResult::Closed;
      if (items_.size() >= capacity_) return OfferResult::Full;
      items_.push_back(std::move(item));
      wake = when == Wake::Now && sleepers_ > 0;
    }
    if (wake) cv_.notify_one();
    return OfferResult::Accepted;
  }

  // Wakes a receiver asleep while items wait (after sends with Wake::Later).
  void wake() {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      wake = sleepers_ > 0 && !items_.empty();
    }
    if (wake) cv_.notify_one();
  }

  // Blocks until an item is there, or until the channel is closed and drained
  // (then nullopt).
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    wait_locked(lock);
    return pop_locked();
  }

  // As recv, but moves up to `max` queued items (at least one) into `out`,
  // oldest first; false once the channel is closed and drained.
  bool recv_many(std::vector<T>& out, std::size_t max) {
    std::unique_lock lock(mu_);
    wait_locked(lock);
    if (items_.empty()) return false;
    const std::size_t n = std::min(max, items_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return true;
  }

  // As recv, giving up at the deadline (nullopt; `timed_out` tells which).
  template <class Clock, class Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline,
                              bool* timed_out = nullptr) {
    std::unique_lock lock(mu_);
    ++sleepers_;
    bool ready = cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    --sleepers_;
    if (timed_out) *timed_out = !ready;
    return pop_locked();
  }

  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, bool* timed_out = nullptr) {
    return recv_until(std::chrono::steady_clock::now() + timeout, timed_out);
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }

  // No further sends; receivers drain what is queued, then get nullopt.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

  // Receivers blocked in a wait now (tests wait for a receiver to sleep).
  std::size_t sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  void wait_locked(std::unique_lock<std::mutex>& lock) {
    if (!items_.empty() || closed_) return;
    ++sleepers_;
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    --sleepers_;
  }

  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::size_t sleepers_ = 0;  // receivers blocked in a wait
};

}  // namespace qel
