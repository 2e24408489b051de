// One seed-proof message as a peer may send it (a frame body).
// Contract: decoding never throws; an accepted message encodes back to
// exactly the input (the layout has one form per message), and a Proofs
// message never holds more than two entries.
#include <algorithm>
#include <span>
#include <variant>

#include "fuzz.h"
#include "net/mesh/seedproof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    std::span<const std::uint8_t> in(data, size);
    auto msg = qel::seedproof::decode_msg(in);
    if (!msg) return 0;
    ++qel::fuzz::accepted();
    auto back = qel::seedproof::encode_msg(*msg);
    FUZZ_CHECK(std::ranges::equal(back, in));
    if (auto* p = std::get_if<qel::SeedProofMsg::Proofs>(&msg->body)) FUZZ_CHECK(p->entries.size() <= 2);
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
