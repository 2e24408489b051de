// A thread starter that can be told to refuse, as an exhausted system would.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proto/thread.h"

namespace qel::testing {

inline constexpr const char* kNoThreadText = "Resource temporarily unavailable";

class SwitchableThreads final : public ThreadStarter {
 public:
  ThreadStart start(Body body) override {
    if (failing.load()) return std::unexpected(std::string(kNoThreadText));
    // The last start allowed turns refusal on.
    int left = allowed.load();
    while (left > 0 && !allowed.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) failing = true;
    return ThreadStarter::system().start(std::move(body));
  }
  // Refuses after `n` more starts (n >= 1).
  void fail_after(int n) { allowed = n; }

  std::atomic<bool> failing{false};

 private:
  std::atomic<int> allowed{0};
};

// Holds every thread it is asked for until release(), then starts them:
// lets a test act while a thread it caused has not run yet.
class HeldThreads final : public ThreadStarter {
 public:
  ThreadStart start(Body body) override {
    std::lock_guard lock(mu_);
    if (released_) return ThreadStarter::system().start(std::move(body));
    held_.push_back(std::move(body));
    return {};
  }
  void release() {
    std::vector<Body> bodies;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      bodies.swap(held_);
    }
    for (auto& b : bodies) {
      if (!ThreadStarter::system().start(std::move(b))) std::abort();
    }
  }

 private:
  std::mutex mu_;
  std::vector<Body> held_;
  bool released_ = false;
};

}  // namespace qel::testing
