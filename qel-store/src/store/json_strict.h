// Strict JSON reading for the files of the data folder. Owns: refusing what a
// lenient parser lets through (a byte-order mark, invalid UTF-8, text after
// the value) and remembering which object keys occurred twice, which the DOM
// alone cannot tell (it keeps the last value silently). Does not own: what a
// duplicate means; record codecs (store/json_record.h) decide per key.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qel::json_strict {

using Json = nlohmann::ordered_json;

struct Document {
  Json value;
  // (pointer of the object, key) for every key given more than once in that
  // object; pointers are RFC 6901 ("" is the root, "/members/0" ...).
  std::set<std::pair<std::string, std::string>> duplicates;

  [[nodiscard]] bool duplicated(std::string_view object_pointer, std::string_view key) const;
  [[nodiscard]] bool any_duplicate_in(std::string_view object_pointer) const;
};

// Arrays and objects nested deeper than this are refused: the records copy,
// compare and write values by recursion, which a deep enough file would
// take past the end of the stack.
inline constexpr std::size_t MAX_DEPTH = 128;  // levels, the outermost included

// One JSON value, JSON white space around it, nothing else: no byte-order
// mark, valid UTF-8 throughout, at most MAX_DEPTH levels. Nothing on any
// failure.
[[nodiscard]] std::optional<Document> parse(std::string_view text);

// RFC 6901 escaping of one reference token.
[[nodiscard]] std::string pointer_token(std::string_view key);

// Serialization; indent < 0 is compact. Fails (with the library's text) only
// for strings that are not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> dump(const Json& value, int indent);

}  // namespace qel::json_strict
