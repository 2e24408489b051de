// Every thread the system starts is detached and ends with its work or the
// process. A thread the system needs for its own upkeep must start: failing
// that is a broken invariant. A thread a client asks for (a subscriber's
// writer, a connection's handler) is refused instead when none can be had,
// so that no client can stop the process: the try_ form, ThreadStarter and
// ParkedThread report the failure as a value.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "proto/error.h"

namespace qel {

// The platform's text when no thread could be started.
using ThreadStart = std::expected<void, std::string>;

template <class... Args>
[[nodiscard]] ThreadStart try_start_detached_thread(Args&&... args) {
  try {
    std::thread(std::forward<Args>(args)...).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

template <class... Args>
void start_detached_thread(Args&&... args) {
  if (auto r = try_start_detached_thread(std::forward<Args>(args)...); !r) {
    fatal("failed to spawn thread: " + r.error());
  }
}

// Starts detached threads for client requests; tests hand in one that fails.
class ThreadStarter {
 public:
  using Body = std::move_only_function<void()>;
  virtual ~ThreadStarter() = default;
  [[nodiscard]] virtual ThreadStart start(Body body) = 0;
  // The operating system's threads.
  static ThreadStarter& system();
};

// A detached thread started ahead of its work: the caller learns that no
// thread can be had before it changes anything, then hands the work over
// with run(). Dropped without work, the thread ends at once.
class ParkedThread {
 public:
  [[nodiscard]] static std::expected<ParkedThread, std::string> start(ThreadStarter& threads) {
    std::promise<ThreadStarter::Body> work;
    auto started = threads.start([future = work.get_future()]() mutable {
      ThreadStarter::Body body;
      try {
        body = future.get();
      } catch (const std::future_error&) {
        return;  // never given any work
      }
      if (body) body();
    });
    if (!started) return std::unexpected(std::move(started.error()));
    return ParkedThread(std::move(work));
  }

  void run(ThreadStarter::Body body) && { work_.set_value(std::move(body)); }

 private:
  explicit ParkedThread(std::promise<ThreadStarter::Body> work) : work_(std::move(work)) {}
  std::promise<ThreadStarter::Body> work_;
};

inline ThreadStarter& ThreadStarter::system() {
  class System final : public ThreadStarter {
   public:
    ThreadStart start(Body body) override { return try_start_detached_thread(std::move(body)); }
  };
  // Never destroyed: detached threads still start others while the process
  // runs its exit handlers.
  static System* const instance = new System;
  return *instance;
}

}  // namespace qel
