#include "store/json_strict.h"

#include <vector>

#include "store/text.h"

namespace qel::json_strict {

namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";

// Walks the token stream and records repeated keys per object.
class DuplicateFinder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  std::set<std::pair<std::string, std::string>> duplicates;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& top = frames_.back();
    if (!top.seen.insert(k).second) duplicates.emplace(pointer(), k);
    top.key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    bool is_object;
    std::string token;  // this container's place in its parent
    std::size_t index = 0;
    std::string key;
    std::set<std::string> seen;
  };

  std::string slot() const {
    if (frames_.empty()) return "";
    const Frame& parent = frames_.back();
    return parent.is_object ? pointer_token(parent.key) : std::to_string(parent.index);
  }

  bool open(bool is_object) {
    if (frames_.size() >= MAX_DEPTH) return false;  // stops the parse: refused
    frames_.push_back(Frame{is_object, slot(), 0, {}, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return value();
  }

  bool value() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().index;
    return true;
  }

  std::string pointer() const {
    std::string p;
    for (std::size_t i = 1; i < frames_.size(); ++i) p += "/" + frames_[i].token;
    return p;
  }

  std::vector<Frame> frames_;
};

}  // namespace

bool Document::duplicated(std::string_view object_pointer, std::string_view key) const {
  return duplicates.contains({std::string(object_pointer), std::string(key)});
}

bool Document::any_duplicate_in(std::string_view object_pointer) const {
  auto it = duplicates.lower_bound({std::string(object_pointer), std::string()});
  return it != duplicates.end() && it->first == object_pointer;
}

std::optional<Document> parse(std::string_view text) {
  // The library skips a byte-order mark on its own; a file that has one is not ours.
  if (text.starts_with(kBom) || !text::valid_utf8(text)) return std::nullopt;
  DuplicateFinder finder;
  if (!Json::sax_parse(text, &finder, nlohmann::detail::input_format_t::json, true)) return std::nullopt;
  Document doc;
  doc.value = Json::parse(text, nullptr, false);
  if (doc.value.is_discarded()) return std::nullopt;
  doc.duplicates = std::move(finder.duplicates);
  return doc;
}

std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::expected<std::string, std::string> dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qel::json_strict
