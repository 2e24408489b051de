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
    return ThreadStarter::system().start(std::move(body));
  }
  std::atomic<bool> failing{false};
};

}  // namespace qel::testing
