#include "daemon/translation.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "store/peeraddrs.h"
#include "store/text.h"
#include "proto/thread.h"

namespace qel {

namespace {

// Further than any deadline can usefully be, and far from overflowing the
// clock's time points.
constexpr std::chrono::milliseconds kLongestDeadline = std::chrono::hours(24 * 365 * 100);

}  // namespace

// ---- InputCapture ---------------------------------------------------------

void InputCapture::begin() {
  std::lock_guard lock(mu_);
  active_ = true;
  buffer_.clear();
}

bool InputCapture::offer(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (!active_) return false;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<translation::Bytes> InputCapture::take_chunk() {
  std::lock_guard lock(mu_);
  if (buffer_.empty()) {
    active_ = false;
    return std::nullopt;
  }
  return std::exchange(buffer_, translation::Bytes());
}

bool InputCapture::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

// ---- Translator -----------------------------------------------------------

Translator::Translator(std::uint32_t pid, platform::Fd stdin_fd, platform::Child child)
    : pid_(pid), stdin_(std::move(stdin_fd)), child_(std::move(child)) {}

Translator::~Translator() { shutdown(); }

IoResult<std::shared_ptr<Translator>> Translator::spawn(const std::string& program,
                                                        std::shared_ptr<KeyCmdChannel> key_cmds) {
  auto in = platform::pipe_cloexec();
  if (!in) return std::unexpected(in.error());
  auto out = platform::pipe_cloexec();
  if (!out) return std::unexpected(out.error());
  platform::SpawnOptions stdio;
  stdio.stdin_fd = in->first.get();
  stdio.stdout_fd = out->second.get();  // stderr stays ours
  auto child = platform::spawn(platform::Command(program), stdio);
  if (!child) return std::unexpected(child.error());
  // Only the child holds its ends now: its exit ends our reads and writes.
  in->first.reset();
  out->second.reset();
  // Writes are bounded in time (send), so a program that stops reading can
  // hold neither a connection thread nor the pump.
  if (auto nb = platform::set_nonblocking(in->second.get()); !nb) return std::unexpected(nb.error());
  const std::uint32_t pid = child->id();
  std::shared_ptr<Translator> t(new Translator(pid, std::move(in->second), std::move(*child)));
  // Started at a client's request: no thread to spare is this spawn's
  // failure (the translator shuts its child down when dropped).
  auto reading = try_start_detached_thread([out = std::move(out->first), key_cmds = std::move(key_cmds)]() mutable {
    translation::read_key_commands(std::move(out), std::move(key_cmds));
  });
  if (!reading) return io_error(ErrorKind::Other, "failed to spawn thread: " + reading.error());
  return t;
}

IoResult<void> Translator::send(const ToBinary& msg) {
  auto line = msg.to_line();
  if (!line) return std::unexpected(line.error());
  line->push_back('\n');
  std::lock_guard lock(stdin_mu_);
  if (!stdin_.valid()) return {};
  auto written = platform::write_all_pipe(stdin_.get(), std::as_bytes(std::span(*line)),
                                          broker::inject_commit_deadline());
  if (!written && written.error().kind == ErrorKind::TimedOut) stdin_.reset();
  return written;
}

void Translator::close_stdin() {
  platform::Fd taken;
  {
    std::lock_guard lock(stdin_mu_);
    taken = std::move(stdin_);
  }
}

void Translator::shutdown() {
  close_stdin();
  std::lock_guard lock(child_mu_);
  if (!child_) return;
  const auto until = std::chrono::steady_clock::now() + TRANSLATOR_EXIT_WAIT;
  while (std::chrono::steady_clock::now() < until) {
    auto st = child_->try_wait();
    if (!st) break;
    if (st->has_value()) {
      child_.reset();
      return;
    }
    std::this_thread::sleep_for(TRANSLATOR_EXIT_POLL);
  }
  (void)child_->killer().terminate();
  (void)child_->wait();
  child_.reset();
}

// ---- stdout reader --------------------------------------------------------

namespace translation {

void read_key_commands(platform::Fd stdout_fd, std::shared_ptr<KeyCmdChannel> key_cmds) {
  platform::LineReader reader(stdout_fd.get());
  for (;;) {
    auto line = reader.next_line();
    if (!line || !*line) break;
    std::string_view trimmed = text::trim(**line);
    if (trimmed.empty()) continue;
    auto cmd = parse_key_cmd(trimmed);
    if (!cmd) {
      diag_line(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}", cmd.error(), trimmed));
      continue;
    }
    if (key_cmds->try_send(std::move(*cmd)) == OfferResult::Closed) break;
  }
  // The sender is gone: a pump waiting for a commit stops waiting.
  key_cmds->close();
}

}  // namespace translation

// ---- broker side ----------------------------------------------------------

namespace broker {

std::chrono::milliseconds inject_commit_deadline() {
  const char* v = std::getenv("QEL_INJECT_COMMIT_DEADLINE_MS");
  if (!v) return DEFAULT_INJECT_COMMIT_DEADLINE;
  auto ms = text::parse_unsigned(v);
  if (!ms) return DEFAULT_INJECT_COMMIT_DEADLINE;
  if (*ms >= static_cast<std::uint64_t>(kLongestDeadline.count())) return kLongestDeadline;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

void flush_captured_input(InputCapture& capture, StdinQueue& stdin_queue) {
  // Input offered while a chunk is pushed is caught by the next round.
  while (auto chunk = capture.take_chunk()) {
    (void)stdin_queue.push(std::move(*chunk));
  }
}

void translation_fault(std::atomic<bool>& faulted, Translator& translator, std::string_view reason) {
  faulted.store(true);
  diag_line(fmt::format("TRANSLATION_FAULT: {} — terminating binary, reverting to raw inject", reason));
  translator.shutdown();
}

bool capture_input(const TranslationLink* link, std::span<const std::uint8_t> bytes) {
  return link != nullptr && link->capture->offer(bytes);
}

namespace {

enum class EventEnd { Committed, Uncommitted };

// Applies key commands until a commit, the deadline, or the end of the
// program's output.
EventEnd run_event(StdinQueue& stdin_queue, KeyCmdChannel& key_cmds, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    // Checked before the channel is read: a commit already waiting after the
    // deadline does not count.
    const auto now = steady_clock::now();
    if (now >= deadline) return EventEnd::Uncommitted;
    auto cmd = key_cmds.recv_until(deadline);
    if (!cmd) return EventEnd::Uncommitted;  // deadline, or the program's output ended
    if (auto* k = std::get_if<KeyCmd::Key>(&cmd->cmd)) {
      if (auto bytes = translation::key_bytes(k->key)) (void)stdin_queue.push(std::move(*bytes));
    } else if (auto* t = std::get_if<KeyCmd::Text>(&cmd->cmd)) {
      (void)stdin_queue.push(translation::Bytes(t->text.begin(), t->text.end()));
    } else if (auto* d = std::get_if<KeyCmd::Delay>(&cmd->cmd)) {
      // Exact time left (not rounded down), so a delay that reaches the
      // deadline ends at or after it.
      const auto left = deadline - steady_clock::now();
      if (left > steady_clock::duration::zero()) {
        const auto want = d->delay_ms < static_cast<std::uint64_t>(duration_cast<milliseconds>(left).count())
                              ? steady_clock::duration(milliseconds(static_cast<std::int64_t>(d->delay_ms)))
                              : left;
        std::this_thread::sleep_for(want);
      }
    } else {
      return EventEnd::Committed;
    }
  }
}

}  // namespace

void translation_pump_thread(std::shared_ptr<StdinQueue> stdin_queue, std::shared_ptr<Translator> translator,
                             std::shared_ptr<InputCapture> capture, std::shared_ptr<std::atomic<bool>> faulted,
                             std::shared_ptr<EventChannel> events, std::shared_ptr<KeyCmdChannel> key_cmds) {
  // Whatever ends the pump, later event sends fail and the reader stops.
  struct CloseOnExit {
    EventChannel& events;
    KeyCmdChannel& key_cmds;
    ~CloseOnExit() {
      events.close();
      key_cmds.close();
    }
  } close_on_exit{*events, *key_cmds};

  for (;;) {
    auto event = events->recv();
    if (!event) {
      // The link was dropped with its session.
      translator->shutdown();
      return;
    }
    // Answers that came too late for an earlier event.
    while (key_cmds->try_recv()) {
    }
    capture->begin();
    if (!translator->send(ToBinary{ToBinary::Event{std::move(*event)}})) {
      flush_captured_input(*capture, *stdin_queue);
      translation_fault(*faulted, *translator, "stdin write failed");
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + inject_commit_deadline();
    const EventEnd end = run_event(*stdin_queue, *key_cmds, deadline);
    flush_captured_input(*capture, *stdin_queue);
    if (end == EventEnd::Uncommitted) {
      translation_fault(*faulted, *translator, "no {commit} within INJECT_COMMIT_DEADLINE");
      return;
    }
  }
}

std::shared_ptr<TranslationLink> start_translation(const std::string& endpoint,
                                                   std::shared_ptr<StdinQueue> stdin_queue,
                                                   const std::string& program) {
  return start_translation(endpoint, std::move(stdin_queue), program, peeraddrs::machine_name().value_or(""));
}

std::shared_ptr<TranslationLink> start_translation(const std::string& endpoint,
                                                   std::shared_ptr<StdinQueue> stdin_queue,
                                                   const std::string& program, const std::string& node) {
  auto key_cmds = std::make_shared<KeyCmdChannel>();
  auto translator = Translator::spawn(program, key_cmds);
  if (!translator) {
    // The OS text alone: the program is already named in the line.
    const IoError& e = translator.error();
    diag_line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} — degrading to raw inject", program,
                            e.os_code != 0 ? std::strerror(e.os_code) : e.text));
    return nullptr;
  }
  (void)(*translator)->send(ToBinary{ToBinary::Init{endpoint, node}});

  auto capture = std::make_shared<InputCapture>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_shared<EventChannel>();
  auto pumping = try_start_detached_thread([stdin_queue = std::move(stdin_queue), translator = *translator, capture,
                                            faulted, events, key_cmds]() mutable {
    translation_pump_thread(std::move(stdin_queue), std::move(translator), std::move(capture),
                            std::move(faulted), std::move(events), std::move(key_cmds));
  });
  if (!pumping) {
    diag_line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: failed to spawn thread: {} — degrading to raw inject",
                            program, pumping.error()));
    return nullptr;
  }
  return std::shared_ptr<TranslationLink>(
      new TranslationLink{EventSender(events), std::move(capture), std::move(*translator), std::move(faulted)});
}

}  // namespace broker
}  // namespace qel
