// A seed-record body as the peer of a seed-proof exchange may send it.
// Contract: decoding never throws; an accepted body encodes back to exactly
// the input.
#include <algorithm>
#include <span>

#include "daemon/seedproofx.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    std::span<const std::uint8_t> in(data, size);
    auto records = qel::seedproofx::decode_records(in);
    if (!records) return 0;
    ++qel::fuzz::accepted();
    FUZZ_CHECK(std::ranges::equal(qel::seedproofx::encode_records(*records), in));
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
