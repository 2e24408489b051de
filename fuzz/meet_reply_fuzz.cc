// The meet reply, as a probe reads it from a seed holder's stream: a u32
// big-endian length, then that many bytes of endpoint address JSON.
// Contract: nothing throws; a length above 4096 is refused with its exact
// text before the body is looked at; a body the probe would read is either
// refused with a "decode addr: " text or yields an address whose JSON reads
// back equal; an empty body is always refused.
#include <string>

#include <fmt/format.h>

#include "fuzz.h"
#include "net/pairing/meet.h"

namespace meet = qel::pairing::meet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    if (size < 4) return 0;  // the probe fails reading the length
    const std::span<const std::uint8_t, 4> word(data, 4);
    const std::uint32_t raw = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                              (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    const auto n = meet::reply_len(word);
    if (raw > meet::MAX_MEET_REPLY) {
      FUZZ_CHECK(!n.has_value());
      FUZZ_CHECK(n.error().text() ==
                 fmt::format("rendezvous meet protocol error: meet reply too large: {}", raw));
      return 0;
    }
    FUZZ_CHECK(n.has_value() && *n == raw);
    if (size - 4 < *n) return 0;  // the probe fails reading the body
    const auto got = meet::decode_addr({data + 4, *n});
    if (!got) {
      FUZZ_CHECK(got.error().kind() == meet::MeetError::Kind::Protocol);
      FUZZ_CHECK(got.error().detail().starts_with("decode addr: "));
      return 0;
    }
    FUZZ_CHECK(*n > 0);
    ++qel::fuzz::accepted();
    const auto text = qel::quic::to_json(*got).dump();
    const auto back = meet::decode_addr({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    FUZZ_CHECK(back.has_value() && *back == *got);
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
