// Test support: an output sink that keeps every chunk and lets a test wait
// for text to show up, and a look at our zombie children.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "term/reader.h"

namespace qel::testing {

// Bound for waits on a child; only ever reached when a test fails.
inline constexpr auto kGenerous = std::chrono::seconds(10);

class Collector {
 public:
  // A sink feeding this collector; the collector must outlive the reader.
  OutputSink sink() {
    return [this](std::span<const std::byte> chunk, bool) {
      std::lock_guard lock(mu_);
      text_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      chunks_.push_back(chunk.size());
      cv_.notify_all();
    };
  }

  // True once `needle` has arrived (after `from` bytes), false after the bound.
  bool wait_for(const std::string& needle, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGenerous, [&] { return text_.find(needle, from) != std::string::npos; });
  }
  bool wait_for_chunks(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGenerous, [&] { return chunks_.size() >= n; });
  }

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<std::size_t> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;                 // guarded by mu_
  std::vector<std::size_t> chunks_;  // guarded by mu_: the size of each chunk
};

// Process ids of our children that have exited and were never reaped.
std::vector<int> zombie_children();

// Descriptor targets listed by `ls -l /proc/self/fd` output.
std::vector<std::string> fd_targets(const std::string& ls_output);

}  // namespace qel::testing
