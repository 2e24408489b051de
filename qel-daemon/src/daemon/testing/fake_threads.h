// A thread starter that can be told to refuse, as an exhausted system would.
#pragma once

#include <atomic>
#include <string>
#include <utility>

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

}  // namespace qel::testing
