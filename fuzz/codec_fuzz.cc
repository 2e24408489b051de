// The frame body decoder, as it meets every byte a client sends.
// Contract: never throws; agrees with the plain reference decoder (result
// and refusal text); an accepted payload is the value the JSON library's own
// parser builds from the body; refusals are invalid data; an accepted Envelope
// re-encodes into a frame whose body decodes to the same envelope, and
// encoding is stable from then on.
#include <cstdint>
#include <string>

#include "daemon/codec.h"
#include "fuzz.h"

namespace {

using qel::Envelope;

bool same(const Envelope& a, const Envelope& b) {
  return a.protocol_version == b.protocol_version && a.kind == b.kind && a.payload == b.payload;
}

std::string body_of(const std::string& frame) {
  FUZZ_CHECK(frame.size() >= 4);
  const std::uint32_t n = (std::uint32_t(std::uint8_t(frame[0])) << 24) | (std::uint32_t(std::uint8_t(frame[1])) << 16) |
                          (std::uint32_t(std::uint8_t(frame[2])) << 8) | std::uint32_t(std::uint8_t(frame[3]));
  FUZZ_CHECK(n == frame.size() - 4);
  return frame.substr(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = qel::fuzz::as_text(data, size);
  try {
    const auto got = qel::codec::decode_body(body);
    const auto ref = qel::codec::detail::decode_body_reference(body);
    const auto owned = qel::codec::decode_owned_body(std::string(body));
    FUZZ_CHECK(got.has_value() == ref.has_value());
    FUZZ_CHECK(owned.has_value() == ref.has_value());
    if (!got) {
      FUZZ_CHECK(got.error().kind == qel::ErrorKind::InvalidData);
      FUZZ_CHECK(got.error().kind == ref.error().kind);
      FUZZ_CHECK(got.error().text == ref.error().text);
      FUZZ_CHECK(owned.error().text == ref.error().text);
      FUZZ_CHECK(!got.error().text.empty());
      return 0;
    }
    ++qel::fuzz::accepted();
    FUZZ_CHECK(same(*got, *ref));
    FUZZ_CHECK(same(*owned, *ref));
    const auto library = qel::Json::parse(body.begin(), body.end(), nullptr, false);
    FUZZ_CHECK(!library.is_discarded());
    if (library.is_object()) {
      const auto payload = library.find("payload");
      FUZZ_CHECK(got->payload.dump() == (payload == library.end() ? qel::Json() : *payload).dump());
    }

    const auto frame = qel::codec::encode_frame(*got);
    FUZZ_CHECK(frame.has_value());  // a decoded body holds only valid UTF-8
    const auto again = qel::codec::decode_body(body_of(*frame));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*got, *again));
    const auto frame2 = qel::codec::encode_frame(*again);
    FUZZ_CHECK(frame2.has_value() && *frame2 == *frame);
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
