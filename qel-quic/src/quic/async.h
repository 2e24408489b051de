// The asynchronous runtime pieces the network code stands on: a runtime that
// plain threads can block on, detached tasks and task sets, time-outs and
// sleeps, a notify primitive and an async mutex, all over standalone Asio.
// Owns: scheduling and waking. Does not own: any I/O (quic/endpoint.h,
// quic/pipe.h).
//
// Threading: a Runtime runs its io_context on exactly one thread, and every
// object here that takes an executor must only be used from tasks on that
// executor. That single thread is what makes the QUIC layer lock-free.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "proto/error.h"

namespace asio {
class cancellation_signal;
}  // namespace asio

namespace qel::quic {

template <class T>
using Task = asio::awaitable<T>;

// Thrown inside a task that was aborted (task set, time-out); never crosses
// the runtime boundary as an error value.
[[noreturn]] void throw_aborted();
// True when the exception is the abort of a task rather than a fault.
[[nodiscard]] bool is_abort(std::exception_ptr e);
// Text of an exception that ended a task ("task aborted" for an abort).
[[nodiscard]] std::string exception_text(std::exception_ptr e);

// Wakes every task waiting on it. A waiter re-checks its condition after
// each wake-up, so spurious wake-ups are harmless. Aborting a waiting task
// makes wait() throw the abort.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex);
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Task<void> wait();
  void notify_all();

 private:
  struct Timer;
  std::unique_ptr<Timer> timer_;
};

namespace detail {
// Runs `task` and keeps its value in `out`: the generic operations below
// wrap any task into a Task<void>, so the Asio machinery that runs tasks is
// compiled once (async.cc) rather than once per value type.
template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
template <class T>
Task<void> store_shared(Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}
std::shared_ptr<asio::cancellation_signal> new_signal();
// Starts `task` on `ex` under the slot of `sig`; `done` gets how it ended.
void spawn_signalled(asio::any_io_executor ex, Task<void> task, std::shared_ptr<asio::cancellation_signal> sig,
                     std::function<void(std::exception_ptr)> done);
void abort_signals(std::vector<std::shared_ptr<asio::cancellation_signal>>& signals);
}  // namespace detail

// Sleeps for `d` (aborts like any other wait).
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `task` under a time limit: true when it finished within the limit;
// when the limit passed first the task is aborted where it stands. An
// exception of the task (other than its abort) is rethrown.
Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> task);

// Same for a task with a value: the value when the task finished first,
// nullopt when the limit passed first.
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> task) {
  std::optional<T> out;
  if (!co_await with_timeout(limit, detail::store_into(std::move(task), out))) co_return std::nullopt;
  co_return out;
}

// A runtime that plain threads can enter: one io_context on one thread.
class Runtime {
 public:
  Runtime();
  // Runs what is already queued, then stops the loop and joins its thread;
  // tasks still waiting are dropped. Handles of objects on this runtime must
  // not outlive it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor();
  [[nodiscard]] bool in_runtime_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Blocks the calling (plain) thread until the task completes and returns
  // its value. Calling it from the runtime's own thread would deadlock, so
  // that is a broken invariant.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> out;
      block_on_void(detail::store_into(std::move(task), out));
      return std::move(*out);
    }
  }

  // Starts a detached task; see spawn_detached.
  void spawn(Task<void> task);

 private:
  void check_not_runtime_thread() const;
  void block_on_void(Task<void> task);

  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// Starts a task that nobody waits for. An abort ends it quietly; any other
// exception escaping it is a bug (errors travel as values) and is fatal.
void spawn_detached(asio::any_io_executor ex, Task<void> task);

// A set of tasks of one result type: wait for the next to end, abort the
// rest. Dropping the set aborts every task still running in it.
template <class T>
class TaskSet {
 public:
  // How one task ended: its value, or the text of what ended it otherwise
  // (an abort or an exception).
  using Outcome = std::expected<T, std::string>;

  explicit TaskSet(asio::any_io_executor ex) : ex_(ex), shared_(std::make_shared<Shared>(ex)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(Task<T> task) {
    // The signal must outlive the task's pending operations, so the task's
    // completion handler keeps it alive too.
    auto sig = signals_.emplace_back(detail::new_signal());
    ++shared_->running;
    auto out = std::make_shared<std::optional<T>>();
    detail::spawn_signalled(ex_, detail::store_shared(std::move(task), out), sig,
                            [s = shared_, out](std::exception_ptr e) {
                              --s->running;
                              if (e) s->done.emplace_back(std::unexpected(exception_text(e)));
                              else s->done.emplace_back(std::move(**out));
                              s->wake.notify_all();
                            });
  }

  [[nodiscard]] std::size_t size() const { return shared_->running + shared_->done.size(); }

  // The next task to end, in the order they end; nullopt when the set holds
  // no task any more.
  Task<std::optional<Outcome>> next() {
    auto s = shared_;
    while (s->done.empty()) {
      if (s->running == 0) co_return std::nullopt;
      co_await s->wake.wait();
    }
    std::optional<Outcome> out;
    out.emplace(std::move(s->done.front()));
    s->done.pop_front();
    co_return out;
  }

  // Aborts every task still running; their ends are discarded.
  void abort_all() {
    detail::abort_signals(signals_);
    shared_->running = 0;
    shared_->done.clear();
    shared_ = std::make_shared<Shared>(ex_);
  }

 private:
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : wake(ex) {}
    std::size_t running = 0;
    std::deque<Outcome> done;
    Notify wake;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
};

// A mutex for tasks: lock() waits without blocking the thread. Not FIFO.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : wake_(std::move(ex)) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) { unlock(); m_ = std::exchange(o.m_, nullptr); }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  [[nodiscard]] Task<Guard> lock() {
    while (locked_) co_await wake_.wait();
    locked_ = true;
    co_return Guard(this);
  }

 private:
  void release() {
    locked_ = false;
    wake_.notify_all();
  }
  bool locked_ = false;
  Notify wake_;
};

}  // namespace qel::quic
