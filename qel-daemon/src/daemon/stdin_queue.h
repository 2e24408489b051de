// A session's input path: a bounded queue of byte chunks drained into the
// child by a writer thread of its own, so a child that stops reading can
// neither block a request nor grow the broker's memory.
// Owns: the queue, its writer thread and the backpressure flag. Does not own:
// the child (a Surface, reached through a write function) or where the flag
// is published (daemon/info_publisher.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/info_publisher.h"
#include "proto/channel.h"
#include "proto/thread.h"

namespace qel {

class Surface;

using InputChunk = std::vector<std::uint8_t>;
// Writes one whole chunk to the child (all bytes, then flush); false on failure.
using ChildInput = std::function<bool(std::span<const std::byte>)>;

inline constexpr std::size_t kDefaultInputQueueDepth = 4096;  // chunks

class StdinQueue {
 public:
  // Depth from QEL_INPUT_QUEUE_DEPTH; writer thread writing to the surface.
  // Refused with the platform's text when that thread cannot be started.
  [[nodiscard]] static std::expected<std::shared_ptr<StdinQueue>, std::string> start(
      std::shared_ptr<Surface> surface, std::string endpoint, ThreadStarter& threads = ThreadStarter::system());
  // The same over any child input (tests, alternative children); a thread
  // that cannot be started is fatal here.
  [[nodiscard]] static std::shared_ptr<StdinQueue> start_with(
      ChildInput write, std::string endpoint, InfoPublisher& publisher = InfoPublisher::owl_files());

  // Never blocks. True when the queue took the chunk; a full queue drops it
  // and raises input_backpressure; a queue whose writer has ended refuses.
  bool push(InputChunk chunk);

  // input_backpressure true, or the key removed (the publication pattern).
  void publish_backpressure(bool flag);

  bool backpressure() const { return backpressure_.load(std::memory_order_acquire); }
  std::size_t depth() const { return tx_->capacity(); }
  const std::string& endpoint() const { return endpoint_; }

  // The last holder gone: the writer drains what is queued, then ends.
  ~StdinQueue();
  StdinQueue(const StdinQueue&) = delete;
  StdinQueue& operator=(const StdinQueue&) = delete;

 private:
  StdinQueue(std::shared_ptr<Channel<InputChunk>> tx, std::string endpoint, InfoPublisher& publisher);
  static std::expected<std::shared_ptr<StdinQueue>, std::string> try_start_with(ChildInput write,
                                                                                std::string endpoint,
                                                                                InfoPublisher& publisher,
                                                                                ThreadStarter& threads);

  std::shared_ptr<Channel<InputChunk>> tx_;
  // Swapped with acq_rel so that of concurrent pushers exactly one publishes
  // each change.
  std::atomic<bool> backpressure_{false};
  const std::string endpoint_;
  InfoPublisher& publisher_;
};

namespace broker {

// QEL_INPUT_QUEUE_DEPTH: the whole text as an unsigned word (digits, one
// optional leading '+', no white space); unset, invalid, 0 or overflowing
// gives 4096. Read afresh at every start.
[[nodiscard]] std::size_t input_queue_depth();

// Writes chunks in the order the queue took them; a failed write loses that
// chunk only. Ends when the queue is closed and drained.
void stdin_writer_thread(ChildInput write, std::shared_ptr<Channel<InputChunk>> rx);

}  // namespace broker
}  // namespace qel
