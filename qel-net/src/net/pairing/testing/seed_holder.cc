/*
 * Runs the holder's side of one pairing ceremony as a coroutine. It accepts a single bidirectional
 * stream, reads each joiner frame with wire::read_msg and answers with wire::write_msg, following
 * the HolderScript to inject replacements, step rejections, a wrong tag or silence. SPAKE2 runs as
 * role B. Its identities are built by the transcript module from the Hello's subnet, the scripted
 * announce, the step and both endpoint keys, and the same context then keys the confirm tags. Each
 * exit fills in HolderLog with how far it got. Final answers go through send_last, which finishes
 * the stream and waits, bounded, for acknowledgement.
 */
#include "net/pairing/testing/seed_holder.h"

#include <chrono>

#include "net/pairing/ceremony.h"
#include "net/pairing/spake.h"
#include "net/pairing/testing/frames.h"
#include "net/pairing/transcript.h"

namespace qel::pairing::testing {

namespace {

// Long enough for loopback, short enough for a test.
constexpr std::chrono::milliseconds kFlushBound{2'000};

// Awaits the peer's acknowledgement of the finished stream; the outcome is discarded because
// send_last only needs the wait to end.
quic::Task<void> acknowledged(quic::SendStream send) { (void)co_await send.finished(); }

// Writes one frame, ends the stream, then waits up to kFlushBound so the last frame has a chance
// to reach the joiner before serve_one returns; write, finish and timeout results are all ignored.
quic::Task<void> send_last(quic::SendStream& send, const Bytes& body) {
  (void)co_await wire::write_msg(send, body);
  (void)send.finish();
  (void)co_await quic::with_timeout(kFlushBound, acknowledged(send));
}

}  // namespace

// g++ 12 pairs Asio's coroutine-frame allocator with the wrong delete in a
// coroutine this long and warns (-Wmismatched-new-delete); the frame is
// allocated and freed by the same awaitable_frame_base operators. In a unity
// batch it also takes this file for a header and warns that the frame holds
// a type local to it (-Wsubobject-linkage); no other file sees the frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
quic::Task<HolderLog> serve_one(quic::Connection conn, quic::EndpointId own_id, HolderScript script) {
  HolderLog log;
  // Only the first bidirectional stream is served; a failure to accept one is logged and ends the
  // ceremony.
  auto bi = co_await conn.accept_bi();
  if (!bi) {
    log.error = "accept_bi: " + bi.error().text;
    co_return log;
  }
  // Non-null only when the script replaces the answer at exactly this step; each step that checks
  // it sends that body as its last frame and stops.
  auto replaced = [&](HolderStep at) -> const Bytes* {
    return script.replace && script.replace->first == at ? &script.replace->second : nullptr;
  };

  auto hello_msg = co_await wire::read_msg(bi->recv);
  if (!hello_msg || !hello_msg->get<PairMsg::Hello>()) {
    log.error = hello_msg ? "expected Hello" : hello_msg.error().describe();
    co_return log;
  }
  log.hello = *hello_msg->get<PairMsg::Hello>();
  // The step the joiner named picks the code through code_for_step and is also bound into the
  // transcript.
  const std::uint64_t step = log.hello->step;
  // A silent holder has already logged the Hello and now waits for the joiner to close, so the
  // joiner never sees an answer.
  if (script.silent) {
    (void)co_await conn.closed();
    co_return log;
  }
  if (const Bytes* body = replaced(HolderStep::Hello)) {
    co_await send_last(bi->send, *body);
    co_return log;
  }
  // An empty set accepts every step. For example, accepted_steps {4} with a Hello for step 5 gets
  // the step-rejected Abort with value 0, and the holder stops.
  if (!script.accepted_steps.empty() && !script.accepted_steps.contains(step)) {
    co_await send_last(bi->send, wire::encode_abort(ABORT_STEP_REJECTED, 0));
    co_return log;
  }
  (void)co_await wire::write_msg(bi->send, encode_announce(script.announce));

  auto spake1 = co_await wire::read_msg(bi->recv);
  if (!spake1 || !spake1->get<PairMsg::Spake1>()) {
    log.error = spake1 ? "expected Spake1" : spake1.error().describe();
    co_return log;
  }
  log.got_spake1 = true;
  if (const Bytes* body = replaced(HolderStep::Spake1)) {
    co_await send_last(bi->send, *body);
    co_return log;
  }
  const Bytes msg_a = spake1->get<PairMsg::Spake1>()->msg;
  // Both endpoint keys enter the transcript: the joiner's comes from the connection's remote end,
  // the holder's from its own endpoint id. Either failure is logged.
  auto initiator = wire::remote_key(conn);
  if (!initiator) {
    log.error = initiator.error().describe();
    co_return log;
  }
  auto responder = wire::key_of_id(own_id);
  if (!responder) {
    log.error = responder.error().describe();
    co_return log;
  }
  // The context uses the scripted announce, which is the value just sent in the Announce frame.
  const TranscriptContext ctx{log.hello->subnet, script.announce, step, *initiator, *responder};
  // The initiator's identity is passed before the responder's. The password is the step's code
  // byte for byte.
  auto holder = spake::Exchange::start(spake::Role::B, transcript::password(script.code_for_step(step)),
                                       transcript::identity(ctx, Side::Initiator),
                                       transcript::identity(ctx, Side::Responder));
  // msg_b is kept as its own Bytes so it can be sent and hashed into both tags after finish.
  const Bytes msg_b(holder.message().begin(), holder.message().end());
  auto key = holder.finish(msg_a);
  if (!key) {
    log.error = key.error();
    co_return log;
  }
  // The responder tag takes (msg_a, msg_b) in that order, because A is always the joiner's
  // message. For wrong_tag, one bit of byte 0 is flipped, so the length stays 32 and only the
  // value fails.
  ConfirmTag tag = transcript::confirm_tag(ctx, *key, Side::Responder, msg_a, msg_b);
  if (script.wrong_tag) tag[0] ^= 1;
  (void)co_await wire::write_msg(bi->send, encode_spake2(msg_b, tag));

  auto confirm = co_await wire::read_msg(bi->recv);
  if (!confirm) {
    log.error = confirm.error().describe();
    co_return log;
  }
  // The joiner may refuse the holder's tag with an Abort in place of Confirm; its code and value
  // are recorded and the holder stops.
  if (const auto* ab = confirm->get<PairMsg::Abort>()) {
    log.joiner_abort = std::pair{ab->code, ab->value};
    co_return log;
  }
  const auto* c = confirm->get<PairMsg::Confirm>();
  if (c == nullptr) {
    log.error = "expected Confirm";
    co_return log;
  }
  // confirm_ok is set before any replacement at Confirm, so tests still see whether the joiner's
  // Initiator tag verified.
  log.confirm_ok = transcript::verify_confirm(ctx, *key, Side::Initiator, msg_a, msg_b, c->tag);
  if (const Bytes* body = replaced(HolderStep::Confirm)) {
    co_await send_last(bi->send, *body);
    co_return log;
  }
  // A failed confirm always sends Done false, whatever done_byte is, and done_byte 0 does the same
  // on success; in both cases no Seed follows.
  const std::uint8_t done = *log.confirm_ok ? script.done_byte : 0;
  if (done == 0) {
    co_await send_last(bi->send, encode_done(0));
    co_return log;
  }
  (void)co_await wire::write_msg(bi->send, encode_done(done));
  if (const Bytes* body = replaced(HolderStep::Done)) {
    co_await send_last(bi->send, *body);
    co_return log;
  }
  // The Seed carries the scripted seed, epoch and optional roster, and it is the last frame.
  co_await send_last(bi->send, encode_seed(script.seed, script.epoch, script.roster));
  log.sent_seed = true;
  co_return log;
}
#pragma GCC diagnostic pop

}  // namespace qel::pairing::testing
