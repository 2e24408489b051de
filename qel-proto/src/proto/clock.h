// Monotonic time as a value that tests can drive. Components that apply a
// time rule (a stall limit, a deadline) take a Clock& rather than reading
// steady_clock themselves.
#pragma once

#include <atomic>
#include <chrono>

namespace qel {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  // The process's one real clock; stateless, so sharing it is harmless.
  // Never destroyed: detached threads read it while the process exits.
  static const Clock& instance() {
    static const SteadyClock* const clock = new SteadyClock;
    return *clock;
  }
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<long long> ns_{1'000'000'000};
};

}  // namespace qel
