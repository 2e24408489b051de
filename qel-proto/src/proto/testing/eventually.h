// Test support: waiting, with a bound, for what only another thread or
// process can make true and no signal reports.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qel::testing {

// The bound of a wait that only a hang should reach: what another process,
// the kernel or a sanitizer's runtime does can be held up for seconds on a
// loaded machine (two busy CPUs, a sanitizer).
inline constexpr std::chrono::milliseconds kHangBound = std::chrono::seconds(60);

// Polls `cond` until it holds or the bound passes; its last answer.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace qel::testing
