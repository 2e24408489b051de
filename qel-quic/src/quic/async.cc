#include "quic/async.h"

#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <fmt/format.h>

namespace qel::quic {

void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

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
  if (is_abort(e)) return "task aborted";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) throw_aborted();
}

Task<bool> with_timeout(std::chrono::steady_clock::duration limit, Task<void> task) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, e0, ec1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(task), asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)ec1;
  if (order[0] != 0) co_return false;
  if (e0) std::rethrow_exception(e0);
  co_return true;
}

Runtime::Runtime() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}

Runtime::~Runtime() {
  // Let what is already queued run first: dropped handles queue their own
  // clean-up (closing connections and endpoints), which must not be lost.
  // Twice: that clean-up completes operations, whose handlers are queued
  // behind the first marker.
  for (int round = 0; round < 2 && !in_runtime_thread(); ++round) {
    std::promise<void> drained;
    asio::post(ctx_, [&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
  work_.reset();
  ctx_.stop();
  if (thread_.joinable()) thread_.join();
}

void Runtime::check_not_runtime_thread() const {
  if (in_runtime_thread()) fatal("Runtime::block_on called from the runtime's own thread");
}

void Runtime::spawn(Task<void> task) { spawn_detached(ctx_.get_executor(), std::move(task)); }

void spawn_detached(asio::any_io_executor ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e && !is_abort(e)) fatal(fmt::format("detached task failed: {}", exception_text(e)));
  });
}

}  // namespace qel::quic
