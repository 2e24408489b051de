// Test support: waiting, with a bound, for what only another thread or
// process can make true and no signal reports.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qel::testing {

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
