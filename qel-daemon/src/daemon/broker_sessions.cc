// The session requests of the broker and the per-session exit watcher.
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/b64.h"
#include "daemon/broker.h"
#include "daemon/codec.h"
#include "daemon/info_publisher.h"
#include "daemon/msg.h"
#include "daemon/records.h"
#include "daemon/translation.h"
#include "store/info.h"
#include "term/winprog.h"
#include "proto/thread.h"

namespace qel {

namespace {

InputChunk to_chunk(const b64::Bytes& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return InputChunk(p, p + bytes.size());
}

std::string no_such_session(std::uint64_t id) { return fmt::format("no such session {}", id); }

// The owl the session's info.json publications go to: its endpoint, or none
// (nothing published) when the client-chosen name would put the owl folder
// outside the owlery, by its name or by a link below the owlery. The session
// itself keeps its endpoint everywhere else.
std::string publication_owl(std::uint64_t id, const std::string& endpoint) {
  if (endpoint.empty() || !info::owl_dir_refused(endpoint)) return endpoint;
  diag_line(fmt::format("OWL_DIR_REFUSED: session {} endpoint {:?} names a folder outside the owlery; "
                        "its info.json is not published",
                        id, endpoint));
  return {};
}

// The references a handler needs from one table entry, taken under the table
// lock and used after it is released.
struct EntryRefs {
  std::shared_ptr<Surface> surface;
  std::shared_ptr<StdinQueue> stdin;
  std::shared_ptr<SharedSession> session;
  std::shared_ptr<TranslationLink> translation;
};

std::optional<EntryRefs> find_entry(SessionTable& table, std::uint64_t id) {
  std::lock_guard lock(table.mu);
  auto it = table.entries.find(id);
  if (it == table.entries.end()) return std::nullopt;
  const SessionEntry& e = it->second;
  return EntryRefs{e.surface, e.stdin, e.session, e.translation};
}

}  // namespace

namespace broker {

IoResult<void> input_effect(const TranslationLink* link, InputChunk bytes, const std::shared_ptr<StdinQueue>& stdin) {
  // Held back while a translation event is pending; the pump pushes it after
  // the event's keys.
  if (capture_input(link, bytes)) return {};
  (void)stdin->push(std::move(bytes));
  return {};
}

// The env map as launch pairs, in the map's (ascending byte) key order.
std::vector<std::pair<std::string, std::string>> env_pair_refs(const SpawnReq& req) {
  return {req.env.begin(), req.env.end()};
}

}  // namespace broker

HandlerResult Broker::handle_spawn(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<SpawnReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad spawn payload: {}", req.error()));

  // Refused before a child is started for nothing; only this connection's
  // thread adds writers to it.
  if (conn->writer_count() >= kMaxWritersPerConnection) return std::unexpected(too_many_writers_text());
  auto surface = Surface::launch(req->program, req->args, SurfaceSize::make(req->rows, req->cols),
                                 req->cwd, broker::env_pair_refs(*req));
  if (!surface) return std::unexpected(fmt::format("spawn failed: {}", surface.error().text()));
  std::shared_ptr<Surface> shared_surface = std::move(*surface);

  // From here on, a step that fails drops everything built so far: the
  // queues close, their threads end, and the released surface closes its
  // pseudo console. The session id stays used.
  const std::uint64_t id = next_session_id_.fetch_add(1, std::memory_order_relaxed);
  const auto pid = shared_surface->pid();
  const std::string owl = publication_owl(id, req->endpoint);
  auto stdin = StdinQueue::start(shared_surface, owl, *threads_);
  if (!stdin) return std::unexpected(fmt::format("cannot start the input writer thread: {}", stdin.error()));
  auto session = std::make_shared<SharedSession>(id, ring_cap_, owl, req->rows, req->cols,
                                                 SteadyClock::instance(), InfoPublisher::owl_files(), *threads_,
                                                 ring_pool_);
  // The requester controls the session before any output exists, so it
  // receives everything from seq 0 live.
  if (auto attached = session->lock()->attach_controller(conn, std::nullopt, 0); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  // Had before the reader runs, so that no session runs without one.
  auto watcher = ParkedThread::start(*threads_);
  if (!watcher) return std::unexpected(fmt::format("cannot start the exit watcher thread: {}", watcher.error()));
  auto reader = reader::start(shared_surface, broker::output_sink(session), broker::output_release(session));
  if (!reader) return std::unexpected(fmt::format("drain failed: {}", reader.error().text()));

  // A program that cannot be started leaves the session on raw input.
  std::shared_ptr<TranslationLink> link;
  if (req->translation_binary) link = broker::start_translation(req->endpoint, *stdin, *req->translation_binary);

  {
    std::lock_guard lock(sessions_->mu);
    sessions_->entries.emplace(id, SessionEntry{req->endpoint, shared_surface, *stdin, std::move(*reader), session,
                                                std::move(link)});
  }
  // Run only once the entry is in the table, so its removal always finds it
  // however soon the child exits.
  std::move(*watcher).run([surface = shared_surface, session, table = sessions_, id] {
    broker::exit_watcher_thread(surface, session, table, id);
  });

  broker::send_frame(*conn, msg::envelope(Spawned{id, pid}));
  return HandlerOk{HandlerOk::Remember::Session, id};
}

HandlerResult Broker::handle_subscribe(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<SubscribeReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad subscribe payload: {}", req.error()));
  auto refs = find_entry(*sessions_, req->session_id);
  if (!refs) return std::unexpected(no_such_session(req->session_id));
  SubscribeOutcome outcome;
  {
    auto locked = refs->session->lock();
    // Its exit has gone out already: a subscription now would never see it.
    if (locked->exited()) return std::unexpected(no_such_session(req->session_id));
    auto subscribed = locked->subscribe(conn, req->from_seq, req->intent, req->by);
    if (!subscribed) return std::unexpected(std::move(subscribed.error()));
    outcome = std::move(*subscribed);
  }
  broker::send_frame(*conn, msg::subscribed_envelope(req->session_id, outcome));
  return HandlerOk{HandlerOk::Remember::Session, req->session_id};
}

HandlerResult Broker::handle_unsubscribe(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<UnsubscribeReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad unsubscribe payload: {}", req.error()));
  std::shared_ptr<SharedSession> session;
  {
    std::lock_guard lock(sessions_->mu);
    auto it = sessions_->entries.find(req->session_id);
    if (it == sessions_->entries.end()) {
      // Not an error: the session may have exited meanwhile.
      diag_line(fmt::format("DBG unsubscribe: no session {}", req->session_id));
      return HandlerOk{};
    }
    session = it->second.session;
  }
  session->lock()->detach_conn(conn);
  return HandlerOk{};
}

HandlerResult Broker::handle_input(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<InputReq>(std::move(payload));  // data_b64 moved, not copied
  if (!req) return std::unexpected(fmt::format("bad input payload: {}", req.error()));
  auto bytes = b64::decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", bytes.error()));
  auto refs = find_entry(*sessions_, req->session_id);
  if (!refs) return std::unexpected(no_such_session(req->session_id));

  // Told of every request, a repeated op_id included; a failed line is
  // the program's problem, not this request's.
  const std::shared_ptr<TranslationLink>& link = refs->translation;
  if (link && link->live()) (void)link->translator->send(ToBinary{ToBinary::Input{}});

  if (!req->op_id) {
    (void)broker::input_effect(link.get(), to_chunk(*bytes), refs->stdin);
    return HandlerOk{};
  }
  auto outcome = journal_->run_once(
      EffectKey{req->session_id, *req->op_id}, EffectKind::Pty,
      [link, stdin = refs->stdin, b = to_chunk(*bytes)]() mutable {
        return broker::input_effect(link.get(), std::move(b), stdin);
      });
  if (!outcome) return std::unexpected(fmt::format("input enqueue failed: {}", outcome.error().text));
  if (req->ack) {
    broker::send_frame(*conn, msg::applied_envelope(req->session_id, *req->op_id,
                                                    *outcome == EffectOutcome::Ran));
  }
  return HandlerOk{};
}

HandlerResult Broker::handle_resize(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<ResizeReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad resize payload: {}", req.error()));
  auto refs = find_entry(*sessions_, req->session_id);
  if (!refs) return std::unexpected(no_such_session(req->session_id));
  if (!refs->session->lock()->is_controlled_by_conn(conn)) {
    return std::unexpected(std::string(
        "resize is controller-exclusive: only the interactive controller may resize"));
  }
  if (auto r = refs->surface->resize(SurfaceSize::make(req->rows, req->cols)); !r) {
    return std::unexpected(fmt::format("resize failed: {}", r.error().text()));
  }
  refs->session->lock()->resize(req->rows, req->cols);
  return HandlerOk{};
}

HandlerResult Broker::handle_kill(Json& payload, const ConnWriterPtr&) {
  auto req = record::from_json<KillReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad kill payload: {}", req.error()));
  std::lock_guard lock(sessions_->mu);
  auto it = sessions_->entries.find(req->session_id);
  if (it == sessions_->entries.end()) return std::unexpected(no_such_session(req->session_id));
  // The exit watcher reports the exit and removes the entry.
  if (auto r = it->second.surface->kill(); !r) {
    return std::unexpected(fmt::format("kill failed: {}", r.error().text()));
  }
  return HandlerOk{};
}

HandlerResult Broker::handle_endpoint_input(Json& payload, const ConnWriterPtr& conn) {
  auto req = record::from_json<EndpointInputReq>(payload);
  if (!req) return std::unexpected(fmt::format("bad endpoint-input payload: {}", req.error()));
  auto bytes = b64::decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad endpoint-input base64: {}", bytes.error()));
  std::shared_ptr<StdinQueue> stdin;
  std::shared_ptr<TranslationLink> link;
  {
    std::lock_guard lock(sessions_->mu);
    for (const auto& [id, entry] : sessions_->entries) {
      if (entry.endpoint == req->endpoint) {
        stdin = entry.stdin;
        link = entry.translation;
        break;
      }
    }
  }
  if (!stdin) {
    broker::send_frame(*conn, msg::endpoint_injected_envelope(req->endpoint, false));
    return HandlerOk{};
  }
  // A send fails once the pump has ended; the bytes then go in raw.
  if (link && link->live() &&
      link->events.send(winprog::to_text_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))) {
    diag_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes → translation binary)", req->endpoint, bytes->size()));
    broker::send_frame(*conn, msg::endpoint_injected_envelope(req->endpoint, true));
    return HandlerOk{};
  }
  diag_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct — activity not yet gated)", req->endpoint,
                        bytes->size()));
  (void)stdin->push(to_chunk(*bytes));
  broker::send_frame(*conn, msg::endpoint_injected_envelope(req->endpoint, true));
  return HandlerOk{};
}

HandlerResult Broker::handle_sessions(Json&, const ConnWriterPtr& conn) {
  struct Copied {
    std::uint64_t id;
    std::string endpoint;
    std::shared_ptr<SharedSession> session;
  };
  std::vector<Copied> copied;
  {
    std::lock_guard lock(sessions_->mu);
    copied.reserve(sessions_->entries.size());
    for (const auto& [id, entry] : sessions_->entries) copied.push_back({id, entry.endpoint, entry.session});
  }
  SessionsReply reply;
  reply.sessions.reserve(copied.size());
  for (auto& c : copied) {
    auto locked = c.session->lock();
    reply.sessions.push_back(SessionInfo{c.id, c.endpoint, locked->resume_seq(), locked->controller_by()});
  }
  broker::send_frame(*conn, msg::envelope(std::move(reply)));
  return HandlerOk{};
}

void Broker::cleanup_sessions(const std::vector<std::uint64_t>& session_ids,
                              const ConnWriterPtr& conn) {
  // Detached after the table lock is released: a detach may publish to
  // info.json, which must not hold up every other session's requests.
  std::vector<std::shared_ptr<SharedSession>> sessions;
  {
    std::lock_guard table_lock(sessions_->mu);
    for (std::uint64_t id : session_ids) {
      auto it = sessions_->entries.find(id);
      if (it != sessions_->entries.end()) sessions.push_back(it->second.session);
    }
  }
  for (const auto& s : sessions) s->lock()->detach_conn(conn);
}

namespace broker {

void exit_watcher_thread(std::shared_ptr<Surface> surface, std::shared_ptr<SharedSession> session,
                         SessionTablePtr table, std::uint64_t session_id) {
  auto status = surface->wait();
  // Marked under the session lock before the writers are collected: a
  // subscription either is among them or is refused.
  std::vector<ConnWriterPtr> writers = session->lock()->mark_exited();
  if (status) {
    // The code's bits as a signed 32-bit value.
    const auto code = static_cast<std::int32_t>(static_cast<std::uint32_t>(status->code));
    // Encoded once for every subscriber.
    EncodedFrame frame = encode_once(msg::envelope(ExitEvent{session_id, code}), "ExitEvent");
    for (const auto& w : writers) (void)w->write_encoded(*frame);
  }
  // The entry is released after the table lock: dropping it may close the
  // pseudo console and end the session's queues.
  std::optional<SessionEntry> removed;
  {
    std::lock_guard lock(table->mu);
    if (auto node = table->entries.extract(session_id)) removed.emplace(std::move(node.mapped()));
  }
}

}  // namespace broker
}  // namespace qel
