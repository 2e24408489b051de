// A roster body as the peer of a seed-proof exchange may send it.
// Contract: decoding never throws; an accepted body encodes to a body that
// decodes to the same members and tombstones (addresses are rewritten as
// compact JSON, so the bytes may differ), and that encoding is stable.
#include <span>

#include "daemon/seedproofx.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto body = qel::seedproofx::decode_roster(std::span<const std::uint8_t>(data, size));
    if (!body) return 0;
    ++qel::fuzz::accepted();
    auto written = qel::seedproofx::encode_roster(*body);
    auto back = qel::seedproofx::decode_roster(written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *body);
    FUZZ_CHECK(qel::seedproofx::encode_roster(*back) == written);
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
