// Byte strings inside records (`data_b64`): standard base64 alphabet with "="
// padding, no line breaks. Decoding accepts only the canonical form the
// encoder writes; its refusals carry fixed texts that reach clients in error
// events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::b64 {

using Bytes = std::vector<std::byte>;

[[nodiscard]] std::string encode(std::span<const std::byte> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);
// The length of the encoding of n bytes, and the encoding written to `out`
// (which has room for exactly that many characters).
[[nodiscard]] constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
void encode_to(char* out, std::span<const std::byte> bytes);

// The bytes, or one of "Invalid symbol {byte}, offset {i}.", "Invalid input
// length: {n}", "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
[[nodiscard]] std::expected<Bytes, std::string> decode(std::string_view text);
// The same, as the unsigned bytes a network send takes: no second copy.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_u8(std::string_view text);

// Why `text` is not canonical base64, or "" when it is. Decides no
// acceptance on its own; decode() uses it to word a refusal.
[[nodiscard]] std::string refusal(std::string_view text);

}  // namespace qel::b64
