#include "net/pairing/ceremony.h"

#include <sodium.h>

#include <array>

#include "net/pairing/spake.h"
#include "net/pairing/transcript.h"

namespace qel {

std::string_view joiner_state_name(JoinerState s) {
  static constexpr std::array<std::string_view, 10> names = {
      "OpenStream", "SendHello", "AwaitAnnounce", "SendSpake1", "AwaitSpake2",
      "SendConfirm", "SendAbort", "AwaitDone",    "AwaitSeed",  "Finished"};
  return names[static_cast<std::size_t>(s)];
}

namespace wire {

namespace {

void tell(const CeremonyOptions& options, JoinerState s) {
  if (options.on_state) options.on_state(s);
}

// Ends when the peer has acknowledged everything sent, or the stream failed.
quic::Task<void> acknowledged(quic::SendStream send) { (void)co_await send.finished(); }

}  // namespace

PairResult<identity::PublicKey> key_of_id(const quic::EndpointId& id) {
  auto key = identity::public_key_from_bytes(id.bytes);
  if (!key) return std::unexpected(PairError::protocol("invalid remote id: " + key.error().text()));
  return *key;
}

PairResult<identity::PublicKey> remote_key(const quic::Connection& conn) { return key_of_id(conn.remote_id()); }

// g++ 12 pairs Asio's coroutine-frame allocator with the wrong delete in a
// coroutine this long and warns (-Wmismatched-new-delete); the frame is
// allocated and freed by the same awaitable_frame_base operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
quic::Task<PairResult<void>> join_ceremony(quic::Connection conn, identity::PublicKey own_key, std::string subnet,
                                           std::string code, SubnetStore& subnets, RosterStore& roster,
                                           std::uint64_t now, std::uint64_t k, std::optional<Intro> intro,
                                           CeremonyOptions options) {
  using Fail = std::unexpected<PairError>;

  tell(options, JoinerState::OpenStream);
  auto bi = co_await conn.open_bi();
  if (!bi) co_return Fail(PairError::io("open_bi: " + bi.error().text));
  auto responder_key = remote_key(conn);
  if (!responder_key) co_return Fail(std::move(responder_key.error()));
  const std::uint64_t step = ceremony_step(now, k);

  tell(options, JoinerState::SendHello);
  if (auto w = co_await write_msg(bi->send, encode_hello(subnet, step, intro)); !w) co_return w;

  tell(options, JoinerState::AwaitAnnounce);
  auto announce = co_await read_msg(bi->recv);
  if (!announce) co_return Fail(std::move(announce.error()));
  std::uint64_t announced = 0;
  if (const auto* a = announce->get<PairMsg::Announce>()) announced = a->value;
  else if (const auto* ab = announce->get<PairMsg::Abort>()) co_return Fail(abort_to_error(ab->code, ab->value, subnet));
  else co_return Fail(unexpected("Announce", *announce));

  spake::SpakeStarted started =
      spake::start(TranscriptContext{subnet, announced, step, own_key, *responder_key}, code);

  tell(options, JoinerState::SendSpake1);
  if (auto w = co_await write_msg(bi->send, encode_spake1(started.msg_a)); !w) co_return w;

  tell(options, JoinerState::AwaitSpake2);
  auto reply = co_await read_msg(bi->recv);
  if (!reply) co_return Fail(std::move(reply.error()));
  const auto* spake2 = reply->get<PairMsg::Spake2>();
  if (spake2 == nullptr) {
    if (const auto* ab = reply->get<PairMsg::Abort>()) co_return Fail(abort_to_error(ab->code, ab->value, subnet));
    co_return Fail(unexpected("Spake2", *reply));
  }

  auto finished = spake::finish(started, spake2->msg, spake2->tag);
  if (!finished) {
    tell(options, JoinerState::SendAbort);
    if (auto w = co_await send_abort(bi->send, ABORT_CONFIRM_MISMATCH, 0); !w) co_return w;
    // Dropping the stream discards what the seed holder has not yet
    // acknowledged, so give the Abort a moment to arrive.
    (void)co_await quic::with_timeout(options.abort_linger, acknowledged(bi->send));
    co_return Fail(PairError::confirmation_failed(std::move(finished.error())));
  }
  const ConfirmTag initiator_tag = finished->initiator_tag;
  sodium_memzero(finished->key.data(), finished->key.size());  // the key serves only the tags

  tell(options, JoinerState::SendConfirm);
  if (auto w = co_await write_msg(bi->send, encode_confirm(initiator_tag)); !w) co_return w;
  (void)bi->send.finish();  // the joiner sends nothing more on this stream

  tell(options, JoinerState::AwaitDone);
  auto done = co_await read_msg(bi->recv);
  if (!done) co_return Fail(std::move(done.error()));
  if (const auto* d = done->get<PairMsg::Done>()) {
    if (!d->ok) co_return Fail(PairError::confirmation_failed());
  } else if (const auto* ab = done->get<PairMsg::Abort>()) {
    co_return Fail(abort_to_error(ab->code, ab->value, subnet));
  } else {
    co_return Fail(unexpected("Done", *done));
  }

  tell(options, JoinerState::AwaitSeed);
  auto seed_msg = co_await read_msg(bi->recv);
  if (!seed_msg) co_return Fail(std::move(seed_msg.error()));
  const auto* seed = seed_msg->get<PairMsg::Seed>();
  // An Abort here is not translated: after Done true only the Seed may come.
  if (seed == nullptr) co_return Fail(unexpected("Seed", *seed_msg));

  // No await from here on: a time limit cannot cut the two store changes apart.
  // A subnet already held keeps its seed and epoch; the received ones are dropped.
  (void)subnets.create(subnet, seed->seed, seed->epoch);
  merge_roster_snapshot(roster, subnet, seed->roster);
  tell(options, JoinerState::Finished);
  co_return PairResult<void>{};
}
#pragma GCC diagnostic pop

}  // namespace wire
}  // namespace qel
