// The records a client sends, read from a payload exactly as the broker gets
// it (the input is the payload's JSON text inside an envelope body).
// Contract for every request record: reading never throws; reading a const
// value and a movable copy give the same outcome; an accepted record writes
// to JSON that reads back equal, and writes the same JSON again.
#include <cstdint>
#include <string>

#include "daemon/codec.h"
#include "daemon/net_records.h"
#include "daemon/records.h"
#include "fuzz.h"

namespace {

using qel::Json;
namespace record = qel::record;

template <class R>
void check(const Json& payload) {
  const auto rec = record::from_json<R>(payload);
  const auto moved = record::from_json<R>(Json(payload));
  FUZZ_CHECK(rec.has_value() == moved.has_value());
  if (!rec) {
    FUZZ_CHECK(rec.error() == moved.error());
    FUZZ_CHECK(!rec.error().empty());
    return;
  }
  ++qel::fuzz::accepted();  // counts record reads, several per input
  FUZZ_CHECK(*rec == *moved);
  const Json written = record::to_json(*rec);
  const auto back = record::from_json<R>(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *rec);
  FUZZ_CHECK(record::to_json(*back) == written);
  FUZZ_CHECK(record::to_json(R(*rec)) == written);  // the moving write agrees
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body = R"({"protocol_version":1,"kind":"x","payload":)";
  body.append(qel::fuzz::as_text(data, size));
  body += '}';
  try {
    const auto env = qel::codec::decode_body(body);
    if (!env) return 0;
    const Json& p = env->payload;
    check<qel::Hello>(p);
    if (auto hello = record::from_json<qel::Hello>(p)) {
      (void)qel::frame::check_hello(*hello, qel::Role::Broker);
      (void)qel::frame::check_hello(*hello, qel::Role::Brain);
    }
    check<qel::SpawnReq>(p);
    check<qel::SubscribeReq>(p);
    check<qel::UnsubscribeReq>(p);
    check<qel::InputReq>(p);
    check<qel::ResizeReq>(p);
    check<qel::KillReq>(p);
    check<qel::EndpointInputReq>(p);
    check<qel::NetDialReq>(p);
    check<qel::PairJoinReq>(p);
    check<qel::NetStreamOpenReq>(p);
    check<qel::NetStreamSendReq>(p);
    check<qel::NetStreamSubscribeReq>(p);
    check<qel::NetPresenceSubscribeReq>(p);
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
