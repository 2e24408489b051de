// nettle's base64 decoder as an independent reference for b64::decode (in
// the tests and the b64 fuzz target; both link nettle).
#pragma once

#include <nettle/base64.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qel::testing {

// nettle's bytes for the text, or nothing when it refuses it. nettle also
// skips white space and leaves unused low bits unchecked, which b64::decode
// refuses: a canonical text is one nettle decodes and whose bytes encode
// back to it.
inline std::optional<std::vector<std::byte>> nettle_base64_bytes(std::string_view text) {
  std::vector<std::byte> out(BASE64_DECODE_LENGTH(text.size()) + 1);
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t n = 0;
  if (!base64_decode_update(&ctx, &n, reinterpret_cast<std::uint8_t*>(out.data()), text.size(), text.data()) ||
      !base64_decode_final(&ctx)) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

}  // namespace qel::testing
