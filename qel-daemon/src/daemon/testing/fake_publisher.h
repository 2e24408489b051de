// A recording InfoPublisher for tests: every publication in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/info_publisher.h"

namespace qel::testing {

// Records each publication as one text line with the endpoint first, so a test can compare the
// whole sequence of calls as plain strings.
class FakePublisher final : public InfoPublisher {
 public:
  void set_driven_by(std::string_view endpoint, std::optional<std::string_view> by) override {
    // An absent driver is logged as "<absent>"; a present one is logged as its own text.
    record(fmt::format("{} driven_by={}", endpoint, by ? std::string(*by) : "<absent>"));
  }
  void set_viewer_count(std::string_view endpoint, std::uint32_t count) override {
    record(fmt::format("{} viewer_count={}", endpoint, count));
  }
  void set_input_backpressure(std::string_view endpoint, bool flag) override {
    record(fmt::format("{} input_backpressure={}", endpoint, flag));
  }

  // Hands back everything recorded since the last take and leaves the log empty, so two takes
  // never return the same line; the lock orders it against record calls from other threads.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace qel::testing
