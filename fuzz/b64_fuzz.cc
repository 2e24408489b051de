// base64 text from records (`data_b64`). Contract: decode never throws;
// it accepts exactly the canonical texts, i.e. those libsodium's strict
// decoder takes and whose re-encoding is the text itself; it gives the same
// bytes as nettle's decoder on every text it accepts, and refuses every
// text nettle refuses; an accepted text re-encodes to itself; a refusal
// carries a text; and any bytes encode to a text that decodes back to them.
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "daemon/b64.h"
#include "daemon/testing/b64_nettle.h"
#include "fuzz.h"

namespace {

// Canonical by an independent decoder: strict padding, no ignored bytes.
bool canonical(std::string_view text) {
  std::vector<unsigned char> bin(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  return qel::b64::encode(std::string_view(reinterpret_cast<const char*>(bin.data()), n)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qel::fuzz::as_text(data, size);
  try {
    const auto got = qel::b64::decode(text);
    FUZZ_CHECK(got.has_value() == canonical(text));
    FUZZ_CHECK(qel::b64::refusal(text).empty() == got.has_value());
    const auto ref = qel::testing::nettle_base64_bytes(text);
    if (!ref) FUZZ_CHECK(!got.has_value());
    if (got) FUZZ_CHECK(ref && *got == *ref);
    if (got) {
      ++qel::fuzz::accepted();
      FUZZ_CHECK(qel::b64::encode(*got) == text);
    } else {
      FUZZ_CHECK(!got.error().empty());
    }
    const std::string enc = qel::b64::encode(text);
    const auto back = qel::b64::decode(enc);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->size() == size && (size == 0 || std::memcmp(back->data(), data, size) == 0));
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
