/*
 * Runs a brain connection in one of two forms. In Direct form read and write use the stream on the
 * calling thread. start_reader moves that stream into Threaded form, where reader_loop feeds every
 * read_frame result into a shared channel and read takes from it, waiting at most a deadline when
 * one is given. close shuts the stream down, which ends the reader's blocked read so the thread
 * can be joined.
 */
#include "daemon/brain_conn.h"

#include <utility>

namespace qel {
namespace {

const char kReaderEnded[] = "brain IPC reader thread ended (conn closed)";
const char kDeadlineElapsed[] = "brain IPC read deadline elapsed";

// Forwards the failing result too before stopping, so the receiver sees the real read error once.
// Every read after the channel closes gets kReaderEnded.
void reader_loop(platform::Stream stream, std::shared_ptr<Channel<IoResult<Envelope>>> tx) {
  for (;;) {
    auto env = codec::read_frame(stream);
    const bool failed = !env.has_value();
    // The channel is unbounded, so a slow brain never holds the reader back.
    if (tx->try_send(std::move(env)) != OfferResult::Accepted || failed) break;
  }
  tx->close();
}

}  // namespace

BrainConn BrainConn::direct(platform::Stream stream) { return BrainConn(Direct{std::move(stream)}); }

BrainConn BrainConn::threaded(platform::Stream stream) {
  BrainConn conn = direct(std::move(stream));
  conn.start_reader();
  return conn;
}

void BrainConn::start_reader() {
  auto* d = std::get_if<Direct>(&form_);
  // A connection that is already threaded returns here unchanged.
  if (!d) return;
  platform::Stream stream = std::move(d->stream);
  auto chan = std::make_shared<Channel<IoResult<Envelope>>>();
  std::thread reader(reader_loop, stream, chan);
  form_ = Threaded{std::move(chan), std::move(stream), std::move(reader)};
}

BrainConn& BrainConn::operator=(BrainConn&& other) noexcept {
  if (this != &other) {
    close();
    form_ = std::move(other.form_);
  }
  return *this;
}

BrainConn::~BrainConn() { close(); }

void BrainConn::close() {
  if (auto* d = std::get_if<Direct>(&form_)) {
    d->stream.shutdown();
    d->stream = platform::Stream();
  } else if (auto* t = std::get_if<Threaded>(&form_)) {
    // Shutting the socket down ends the reader's blocked read, so the join
    // below is bounded; the receiver goes with this object.
    t->write_half.shutdown();
    if (t->reader.joinable()) t->reader.join();
    t->write_half = platform::Stream();
    if (t->rx) t->rx->close();
  }
}

IoResult<Envelope> BrainConn::read(Deadline deadline) {
  if (auto* d = std::get_if<Direct>(&form_)) return codec::read_frame(d->stream);
  auto& t = std::get<Threaded>(form_);
  std::optional<IoResult<Envelope>> item;
  bool timed_out = false;
  if (deadline) {
    item = t.rx->recv_for(*deadline, &timed_out);
  } else {
    item = t.rx->recv();
  }
  if (item) return std::move(*item);
  // An empty result means either that the deadline passed or that the channel is closed and
  // drained; timed_out tells the two apart.
  if (timed_out) return io_error(ErrorKind::TimedOut, kDeadlineElapsed);
  return io_error(ErrorKind::UnexpectedEof, kReaderEnded);
}

IoResult<void> BrainConn::write(const Envelope& env) {
  if (auto* d = std::get_if<Direct>(&form_)) return codec::write_frame(d->stream, env);
  return codec::write_frame(std::get<Threaded>(form_).write_half, env);
}

}  // namespace qel
