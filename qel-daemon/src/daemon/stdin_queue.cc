/*
 * Builds a session's input path: a bounded channel sized from the environment, a writer thread
 * that drains it into the child, and a handle whose push never waits. try_start_with makes the
 * channel, starts the writer with one reference to it, and only then wraps the other reference in
 * a StdinQueue. push turns each offer result into the backpressure flag and publishes only when
 * the flag flips. Destroying the handle closes the channel, which is what ends the writer's loop.
 */
#include "daemon/stdin_queue.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "store/text.h"
#include "term/surface.h"
#include "proto/thread.h"

namespace qel {

namespace broker {

std::size_t input_queue_depth() {
  const char* raw = std::getenv("QEL_INPUT_QUEUE_DEPTH");
  if (!raw) return kDefaultInputQueueDepth;
  // Not trimmed: " 64" is no depth.
  const auto depth = text::parse_unsigned<std::size_t>(raw);
  // A parse failure and 0 both fall back: "64" gives 64, while "0" and "abc" give 4096.
  return depth && *depth != 0 ? *depth : kDefaultInputQueueDepth;
}

void stdin_writer_thread(ChildInput write, std::shared_ptr<Channel<InputChunk>> rx) {
  while (auto chunk = rx->recv()) {
    (void)write(std::as_bytes(std::span(*chunk)));  // a failed write loses this chunk only
  }
  // Nothing more will be taken: later pushes see the queue closed.
  rx->close();
}

}  // namespace broker

StdinQueue::StdinQueue(std::shared_ptr<Channel<InputChunk>> tx, std::string endpoint,
                       InfoPublisher& publisher)
    : tx_(std::move(tx)), endpoint_(std::move(endpoint)), publisher_(publisher) {}

// Without this close the writer's recv would keep waiting and its thread would never end.
StdinQueue::~StdinQueue() { tx_->close(); }

std::expected<std::shared_ptr<StdinQueue>, std::string> StdinQueue::start(std::shared_ptr<Surface> surface,
                                                                          std::string endpoint,
                                                                          ThreadStarter& threads) {
  return try_start_with(
      [surface = std::move(surface)](std::span<const std::byte> bytes) {
        // The lambda holds its own reference to the surface, keeping it alive as long as the
        // writer's function exists.
        return surface->write(bytes).has_value();
      },
      std::move(endpoint), InfoPublisher::owl_files(), threads);
}

std::shared_ptr<StdinQueue> StdinQueue::start_with(ChildInput write, std::string endpoint,
                                                   InfoPublisher& publisher) {
  auto queue = try_start_with(std::move(write), std::move(endpoint), publisher, ThreadStarter::system());
  if (!queue) fatal("failed to spawn thread: " + queue.error());
  return std::move(*queue);
}

std::expected<std::shared_ptr<StdinQueue>, std::string> StdinQueue::try_start_with(ChildInput write,
                                                                                  std::string endpoint,
                                                                                  InfoPublisher& publisher,
                                                                                  ThreadStarter& threads) {
  auto channel = std::make_shared<Channel<InputChunk>>(broker::input_queue_depth());
  // The thread keeps its own channel reference, so the channel outlives the StdinQueue until the
  // writer returns.
  auto started = threads.start([write = std::move(write), channel]() mutable {
    broker::stdin_writer_thread(std::move(write), std::move(channel));
  });
  if (!started) return std::unexpected(std::move(started.error()));
  // Plain new is used because the constructor is private, which make_shared cannot reach.
  return std::shared_ptr<StdinQueue>(new StdinQueue(std::move(channel), std::move(endpoint), publisher));
}

bool StdinQueue::push(InputChunk chunk) {
  switch (tx_->try_send(std::move(chunk))) {
    case OfferResult::Accepted:
      // exchange returns the old value, so only the push that flips the flag publishes: with depth
      // 1, the first Full publishes true, a second Full stays silent, and the next Accepted
      // publishes false.
      if (backpressure_.exchange(false, std::memory_order_acq_rel)) publish_backpressure(false);
      return true;
    case OfferResult::Full:
      if (!backpressure_.exchange(true, std::memory_order_acq_rel)) publish_backpressure(true);
      return false;
    // The writer has ended: the flag stays as it is and nothing is published.
    case OfferResult::Closed:
      return false;
  }
  return false;
}

void StdinQueue::publish_backpressure(bool flag) {
  publish_to_owl(endpoint_, [&] { publisher_.set_input_backpressure(endpoint_, flag); });
}

}  // namespace qel
