#include "daemon/broker.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "daemon/codec.h"
#include "daemon/msg.h"
#include "daemon/records.h"
#include "daemon/transport.h"
#include "platform/memory.h"
#include "proto/thread.h"
#include "term/winprog.h"

namespace qel {

bool BrainRestartFlag::install(Flag flag) {
  std::lock_guard lock(mu_);
  if (flag_) return false;
  flag_ = std::move(flag);
  return true;
}

BrainRestartFlag::Flag BrainRestartFlag::get() const {
  std::lock_guard lock(mu_);
  return flag_;
}

Broker::Broker(platform::LocalListener listener, std::shared_ptr<NetHost> net,
               std::shared_ptr<EffectJournal> journal, std::size_t ring_cap, ThreadStarter& threads)
    : listener_(std::move(listener)),
      net_(std::move(net)),
      sessions_(std::make_shared<SessionTable>()),
      journal_(std::move(journal)),
      ring_cap_(ring_cap),
      threads_(&threads) {
  // Large parses come in bursts across connections; what they freed must not
  // stay resident in each connection thread's heap.
  platform::return_large_blocks();
}

IoResult<BrokerPtr> Broker::bind(std::string_view name) {
  return bind_with_journal(name, broker::effects_log_path());
}

IoResult<BrokerPtr> Broker::bind_with_journal(std::string_view name,
                                              const std::filesystem::path& journal) {
  return bind_with_net(name, journal, nullptr);
}

IoResult<BrokerPtr> Broker::bind_with_net(std::string_view name,
                                          const std::filesystem::path& journal,
                                          std::shared_ptr<NetHost> net) {
  return bind_with_options(name, journal, std::move(net), kDefaultRingCap);
}

IoResult<BrokerPtr> Broker::bind_with_options(std::string_view name,
                                              const std::filesystem::path& journal,
                                              std::shared_ptr<NetHost> net,
                                              std::size_t ring_cap) {
  auto listener = transport::bind(name);
  if (!listener) return std::unexpected(listener.error());
  return from_listener(std::move(*listener), journal, std::move(net), ring_cap);
}

IoResult<BrokerPtr> Broker::from_listener(platform::LocalListener listener,
                                          const std::filesystem::path& journal,
                                          std::shared_ptr<NetHost> net, std::size_t ring_cap,
                                          ThreadStarter& threads) {
  // The table starts empty and the first spawn gets id 1 (member defaults);
  // the journal opens last so that a listener error wins.
  auto opened = EffectJournal::open(journal);
  if (!opened) return std::unexpected(opened.error());
  return std::make_shared<Broker>(std::move(listener), std::move(net), std::move(*opened),
                                  ring_cap, threads);
}

IoResult<Envelope> Broker::decode_request(std::string body, ParseBudget::Lease& held) {
  const std::size_t n = body.size();
  auto lease = parse_budget_.acquire(n);
  // Large requests arriving at once queue here: the warm memory the earlier
  // ones left in their threads' heaps goes back before this one adds its own.
  if (lease.waited()) quiet_release_.release_now();
  auto env = codec::decode_owned_body(std::move(body));
  // A large request's values count until the caller has dropped them; a
  // small one's are let go at once, so that slow handlers (a pairing, a dial)
  // never crowd the small lane.
  if (n > ParseBudget::kSmallFrame) held = std::move(lease);
  return env;
}

namespace {

// Out of descriptors or kernel memory: the pending connection waits in the
// backlog until some are freed, so the loop backs off and accepts again.
bool transient_accept_error(const IoError& e) {
  return e.os_code == EMFILE || e.os_code == ENFILE || e.os_code == ENOBUFS || e.os_code == ENOMEM;
}

}  // namespace

IoError Broker::serve(BrokerPtr self) {
  auto backoff = kAcceptBackoffFirst;
  for (;;) {
    auto stream = self->listener_.accept();
    if (!stream) {
      if (!transient_accept_error(stream.error())) return stream.error();
      self->accept_backoffs_.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    // Without a thread to serve it the connection is closed (dropped with
    // the refused work) and the loop backs off as for want of descriptors.
    auto started = self->threads_->start([broker = self, s = std::move(*stream)]() mutable {
      broker::handle_connection(std::move(broker), std::move(s));
    });
    if (!started) {
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffFirst;
  }
}

std::optional<std::uint32_t> Broker::session_pid(std::uint64_t session_id) const {
  std::lock_guard lock(sessions_->mu);
  auto it = sessions_->entries.find(session_id);
  if (it == sessions_->entries.end()) return std::nullopt;
  return it->second.surface->pid();
}

std::size_t Broker::session_count() const {
  std::lock_guard lock(sessions_->mu);
  return sessions_->entries.size();
}

HandlerResult Broker::handle_brain_restart(Json&, const ConnWriterPtr& conn) {
  bool honored = false;
  if (auto flag = brain_restart_.get()) {
    flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  broker::send_frame(*conn, msg::envelope(BrainRestarted{honored}));
  return HandlerOk{};
}

namespace broker {

void send_frame(ConnWriter& conn, const Envelope& env) {
  auto bytes = codec::encode_frame(env);
  // A reply that cannot be encoded (past the frame limit, say) is answered
  // with the reason, never dropped without a word.
  if (!bytes) return send_error(conn, fmt::format("{} not sent: {}", env.kind, bytes.error().text));
  (void)conn.write_encoded(*bytes);
}

void send_error(ConnWriter& conn, std::string_view message) {
  // Texts carry paths and OS messages, which need not be UTF-8; a record
  // that cannot be encoded would leave the request without any answer.
  send_frame(conn, msg::error_envelope(winprog::to_text_lossy(message)));
}

namespace {

using HandlerFn = HandlerResult (Broker::*)(Json&, const ConnWriterPtr&);

struct Route {
  std::string_view kind;
  HandlerFn handler;
};

// Compared in this order, exactly and case-sensitively.
constexpr Route kRoutes[] = {
    {SpawnReq::KIND, &Broker::handle_spawn},
    {SubscribeReq::KIND, &Broker::handle_subscribe},
    {UnsubscribeReq::KIND, &Broker::handle_unsubscribe},
    {InputReq::KIND, &Broker::handle_input},
    {ResizeReq::KIND, &Broker::handle_resize},
    {KillReq::KIND, &Broker::handle_kill},
    {kind::SESSIONS, &Broker::handle_sessions},
    {EndpointInputReq::KIND, &Broker::handle_endpoint_input},
    {kind::BRAIN_RESTART, &Broker::handle_brain_restart},
    {kind::NET_STATUS, &Broker::handle_net_status},
    {NetDialReq::KIND, &Broker::handle_net_dial},
    {kind::NET_DIAL_LOOPBACK, &Broker::handle_net_dial_loopback},
    {PairJoinReq::KIND, &Broker::handle_pair_join},
    {NetStreamOpenReq::KIND, &Broker::handle_net_stream_open},
    {NetStreamSendReq::KIND, &Broker::handle_net_stream_send},
    {kind::NET_STREAMS, &Broker::handle_net_streams},
    {NetStreamSubscribeReq::KIND, &Broker::handle_net_stream_subscribe},
    {NetPresenceSubscribeReq::KIND, &Broker::handle_net_presence_subscribe},
};

// After a request whose body was this long, the memory its parse freed is
// handed back to the system once the broker goes quiet.
constexpr std::size_t kReleaseAfter = 1024 * 1024;  // bytes of body

// What one connection remembers for its clean-up; never seen by clients.
struct ConnMemory {
  std::vector<std::uint64_t> session_ids;  // every spawn and subscribe, duplicates kept
  std::vector<std::uint64_t> stream_ids;   // every net-stream-subscribe
  bool presence = false;                   // a net-presence-subscribe succeeded
};

void remember(ConnMemory& memory, const HandlerOk& ok) {
  switch (ok.remember) {
    case HandlerOk::Remember::Nothing: break;
    case HandlerOk::Remember::Session: memory.session_ids.push_back(ok.id); break;
    case HandlerOk::Remember::Stream: memory.stream_ids.push_back(ok.id); break;
    case HandlerOk::Remember::Presence: memory.presence = true; break;
  }
}

}  // namespace

void handle_connection(BrokerPtr broker, platform::Stream stream) {
  // The read half stays with this thread; the write half is shared.
  const platform::Stream& read_half = stream;
  (void)stream.set_send_timeout(kClientSendTimeout);
  auto conn = std::make_shared<ConnWriter>(stream);

  // A wrong, missing or late hello ends the connection without a word.
  {
    const auto deadline = std::chrono::steady_clock::now() + Broker::kHelloDeadline;
    auto first = codec::read_body(read_half, deadline);
    if (!first) return;
    const bool large = first->size() >= kReleaseAfter;
    ParseBudget::Lease lease;
    auto hello = transport::check_hello_frame(broker->decode_request(std::move(*first), lease),
                                              Role::Brain);
    const bool welcome = hello.has_value();
    // The frame's values are gone by now: their pages go back once the
    // broker is quiet, or the peak of a large parse stays resident in this
    // thread's heap.
    if (large) broker->quiet_release().note();
    if (!welcome) return;
  }

  ConnMemory memory;
  codec::FrameReader frames(read_half);
  for (;;) {
    // Wait in poll, not in read: the writer threads streaming output to this
    // connection would otherwise wake this thread for nothing at every frame
    // the client takes.
    if (!frames.frame_buffered()) read_half.wait_readable();
    auto body = frames.read_body();
    if (!body) break;  // end of stream or an unreadable frame: no "error" event
    const bool large = body->size() >= kReleaseAfter;
    // Noted before the parse too: what this request frees stays warm for
    // the connection's next large one, which found it handed back already.
    if (large) broker->quiet_release().note();
    ParseBudget::Lease lease;
    auto env = broker->decode_request(std::move(*body), lease);
    if (!env) {  // not an Envelope: no "error" event either
      if (large) broker->quiet_release().note();
      break;
    }
    const Route* route = nullptr;
    for (const auto& r : kRoutes) {
      if (r.kind == env->kind) {
        route = &r;
        break;
      }
    }
    if (!route) {
      send_error(*conn, fmt::format("unknown command kind {}", env->kind));
    } else if (auto result = ((*broker).*(route->handler))(env->payload, conn); result) {
      remember(memory, *result);
    } else {
      send_error(*conn, result.error());
    }
    env = std::unexpected(IoError(ErrorKind::Other, ""));  // the request's values go
    if (large) broker->quiet_release().note();
  }

  // Clean-up: sessions first, then the network subscriptions (none without a
  // network host), then this thread's reference to the writer.
  broker->cleanup_sessions(memory.session_ids, conn);
  broker->cleanup_net(memory.stream_ids, memory.presence, conn);
  conn.reset();
}

}  // namespace broker
}  // namespace qel
