#include "daemon/stdin_queue.h"

#include <charconv>
#include <cstdlib>
#include <thread>
#include <utility>

namespace qel {
namespace {

// Placeholder target until the owl store is wired in: publishes nothing.
class OwlFiles final : public InfoPublisher {
 public:
  void set_driven_by(std::string_view, std::optional<std::string_view>) override {}
  void set_viewer_count(std::string_view, std::uint32_t) override {}
  void set_input_backpressure(std::string_view, bool) override {}
};

}  // namespace

InfoPublisher& InfoPublisher::owl_files() {
  static OwlFiles target;
  return target;
}

namespace broker {

std::size_t input_queue_depth() {
  const char* raw = std::getenv("QEL_INPUT_QUEUE_DEPTH");
  if (!raw) return kDefaultInputQueueDepth;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultInputQueueDepth;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultInputQueueDepth;
  }
  std::size_t depth = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), depth);
  if (ec != std::errc() || end != text.data() + text.size() || depth == 0) {
    return kDefaultInputQueueDepth;
  }
  return depth;
}

void stdin_writer_thread(ChildInput write, std::shared_ptr<Channel<InputChunk>> rx) {
  while (auto chunk = rx->recv()) {
    (void)write(*chunk);  // a failed write loses this chunk only
  }
  // Nothing more will be taken: later pushes see the queue closed.
  rx->close();
}

}  // namespace broker

StdinQueue::StdinQueue(std::shared_ptr<Channel<InputChunk>> tx, std::string endpoint,
                       InfoPublisher& publisher)
    : tx_(std::move(tx)), endpoint_(std::move(endpoint)), publisher_(publisher) {}

StdinQueue::~StdinQueue() { tx_->close(); }

std::shared_ptr<StdinQueue> StdinQueue::start_with(ChildInput write, std::string endpoint,
                                                   InfoPublisher& publisher) {
  auto channel = std::make_shared<Channel<InputChunk>>(broker::input_queue_depth());
  std::thread(broker::stdin_writer_thread, std::move(write), channel).detach();
  return std::shared_ptr<StdinQueue>(new StdinQueue(std::move(channel), std::move(endpoint), publisher));
}

bool StdinQueue::push(InputChunk chunk) {
  switch (tx_->try_send(std::move(chunk))) {
    case OfferResult::Accepted:
      if (backpressure_.exchange(false, std::memory_order_acq_rel)) publish_backpressure(false);
      return true;
    case OfferResult::Full:
      if (!backpressure_.exchange(true, std::memory_order_acq_rel)) publish_backpressure(true);
      return false;
    case OfferResult::Closed:
      return false;
  }
  return false;
}

void StdinQueue::publish_backpressure(bool flag) {
  publish_to_owl(endpoint_, [&] { publisher_.set_input_backpressure(endpoint_, flag); });
}

}  // namespace qel
