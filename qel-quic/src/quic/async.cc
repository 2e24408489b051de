/*
 * Implements the task layer over Asio: sorting aborts from faults, a timer-based Notify, sleeps
 * and time-outs, the single-thread Runtime and the spawning helpers that TaskSet builds on. An
 * abort is an asio::system_error carrying operation_aborted, so is_abort and exception_text can
 * tell it apart after the fact. Runtime owns an io_context kept running by a work guard on one
 * std::thread. block_on_void and spawn queue coroutines on that context, and the destructor drains
 * the queue before stopping the loop.
 */
#include "quic/async.h"

#include <future>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace qel::quic {

void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

// Rethrows to inspect the dynamic type. Only an asio::system_error whose code is operation_aborted
// counts, and a null pointer is no abort.
bool is_abort(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string exception_text(std::exception_ptr e) {
  if (!e) return "";
  // Checked before the generic what(), so every abort gives the same text whatever message its
  // system_error carries.
  if (is_abort(e)) return "task aborted";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

struct Notify::Timer {
  asio::steady_timer timer;
};

// The expiry is time_point::max(), so the timer never fires on its own and only cancel() in
// notify_all completes a wait.
Notify::Notify(asio::any_io_executor ex)
    : timer_(std::make_unique<Timer>(Timer{asio::steady_timer(std::move(ex), asio::steady_timer::time_point::max())})) {}

Notify::~Notify() = default;

Task<void> Notify::wait() {
  // The error code is not used. A cancel from notify_all and a cancellation of the waiting task
  // both end the wait early, so the task's cancellation state below is what tells them apart.
  auto [ec] = co_await timer_->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
}

// Cancelling completes every pending wait at once. The expiry stays at max(), so later waits block
// again until the next call.
void Notify::notify_all() { timer_->timer.cancel(); }

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Any error, including cancellation of the waiting task, is reported as an abort.
  if (ec) throw_aborted();
}

Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> task) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // wait_for_one completes when either operation does and cancels the other. A task that runs out
  // of time is aborted at its current await, and an early finish stops the timer. order[0] is the
  // index of the first to finish: 0 for the task, 1 for the timer.
  auto [order, e0, ec1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(task), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)ec1;
  if (order[0] != 0) co_return false;
  // e0 is only looked at when the task finished first; its exception is rethrown into the caller.
  if (e0) std::rethrow_exception(e0);
  co_return true;
}

struct Runtime::Loop {
  asio::io_context ctx;
  // Keeps run() from returning while nothing is queued; the destructor resets it before stopping.
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(ctx)};
};

// loop_ is declared before thread_, so the io_context exists before the thread that runs it
// starts.
Runtime::Runtime() : loop_(std::make_unique<Loop>()), thread_([this] { loop_->ctx.run(); }) {}

asio::any_io_executor Runtime::executor() { return loop_->ctx.get_executor(); }

Runtime::~Runtime() {
  // Let what is already queued run first: dropped handles queue their own
  // clean-up (closing connections and endpoints), which must not be lost.
  // Twice: that clean-up completes operations, whose handlers are queued
  // behind the first marker.
  for (int round = 0; round < 2 && !in_runtime_thread(); ++round) {
    // A posted marker runs only after everything queued before it. This step is skipped on the
    // loop thread, where waiting on the marker would deadlock.
    std::promise<void> drained;
    asio::post(loop_->ctx, [&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
  loop_->work.reset();
  // stop() makes run() return even with handlers still queued, and those handlers are dropped.
  loop_->ctx.stop();
  if (thread_.joinable()) thread_.join();
}

void Runtime::check_not_runtime_thread() const {
  // On the loop thread nothing else would run the task, so the future in block_on_void would never
  // be ready.
  if (in_runtime_thread()) fatal("Runtime::block_on called from the runtime's own thread");
}

void Runtime::block_on_void(Task<void> task) {
  check_not_runtime_thread();
  std::promise<void> done;
  auto fut = done.get_future();
  // done lives on this stack frame, and fut.get() keeps the frame alive until the handler has run.
  // A task exception set on the promise is rethrown by fut.get() on the calling thread.
  asio::co_spawn(loop_->ctx, std::move(task), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e); else done.set_value();
  });
  fut.get();
}

void Runtime::spawn(Task<void> task) { spawn_detached(loop_->ctx.get_executor(), std::move(task)); }

void spawn_detached(asio::any_io_executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e && !is_abort(e)) fatal(fmt::format("detached task failed: {}", exception_text(e)));
  });
}

namespace detail {

std::shared_ptr<asio::cancellation_signal> new_signal() { return std::make_shared<asio::cancellation_signal>(); }

void spawn_signalled(asio::any_io_executor ex, Task<void> task, std::shared_ptr<asio::cancellation_signal> sig,
                     std::function<void(std::exception_ptr)> done) {
  auto slot = sig->slot();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(slot, [sig = std::move(sig), done = std::move(done)](std::exception_ptr e) {
                   done(e);
                 }));
}

void abort_signals(std::vector<std::shared_ptr<asio::cancellation_signal>>& signals) {
  // Clearing afterwards means a later call emits nothing on these signals again.
  for (auto& sig : signals) sig->emit(asio::cancellation_type::all);
  signals.clear();
}

}  // namespace detail

}  // namespace qel::quic
