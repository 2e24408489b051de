// Strict JSON reading for the files of the data folder. Owns: refusing what a
// lenient parser lets through (a byte-order mark, invalid UTF-8, text after
// the value) and remembering which object keys occurred twice, which the DOM
// alone cannot tell (it keeps the last value silently). Does not own: what a
// duplicate means; record codecs (store/json_record.h) decide per key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::json_strict {

using Json = nlohmann::ordered_json;

struct Document {
  Json value;
  // Pointer of each object holding a key given more than once -> those keys;
  // pointers are RFC 6901 ("" is the root, "/members/0" ...). One pointer per
  // object, not per key, so that many repeated keys under a long path do not
  // copy that path again each.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> duplicates;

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

// Builds the Json of one JSON text, the text alone (white space around it
// allowed), in time n log n in its length at worst. The library's own DOM
// parser searches an ordered object's keys at every insertion, quadratic in
// the keys of one object; here an object's keys are indexed once it holds a
// few. As in the library's DOM, a repeated key keeps its first place and takes
// its last value. Every reader of outside JSON parses through this.
class Builder {
 public:
  // What a reader adds to the parse; each hook may stop it by returning false.
  class Watch {
   public:
    virtual ~Watch() = default;
    // An array or object opens with `depth` containers already open.
    virtual bool open(std::size_t depth) { return depth < MAX_DEPTH; }
    // `key` is given again in the innermost open object (at.depth() levels,
    // the outermost object is 1).
    virtual bool duplicate(const Builder& at, const std::string& key) {
      (void)at, (void)key;
      return true;
    }
    // A string value (never a key), which may be changed before it is stored.
    virtual void string(std::string& value) { (void)value; }
    // The same value as stored: its address holds until the parse ends or a
    // repeated key replaces it.
    virtual void stored(std::string& value) { (void)value; }
  };

  struct Failure {
    enum class Kind {
      Syntax,      // the library's parse_error; `what` is its text
      OutOfRange,  // a number beyond double range; `what` is the library's text
      Stopped,     // a hook returned false
    };
    Kind kind;
    std::string what;
  };

  explicit Builder(Watch& watch) : watch_(watch) {}

  // One builder parses one text.
  [[nodiscard]] std::expected<Json, Failure> parse(std::string_view text);

  // Containers open now.
  [[nodiscard]] std::size_t depth() const { return frames_.size(); }
  // RFC 6901 pointer of the innermost open container ("" for the outermost).
  [[nodiscard]] const std::string& pointer() const;
  // Key comparisons made so far: what holds the cost of an object to n log n.
  [[nodiscard]] std::uint64_t key_comparisons() const { return comparisons_; }

  // The parser's event interface (not for callers).
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v);
  bool binary(binary_t&) { return false; }  // never in JSON text
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool key(string_t& k);
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    fail(std::is_base_of_v<Json::out_of_range, Exception> ? Failure::Kind::OutOfRange
                                                          : Failure::Kind::Syntax,
         e.what());
    return false;
  }

 private:
  // Member indices of one object in key order, compared through the object.
  struct KeyLess {
    const Json::object_t::Container* members;
    std::uint64_t* comparisons;
    bool operator()(std::size_t a, std::size_t b) const;
  };
  using KeyIndex = std::set<std::size_t, KeyLess>;

  struct Frame {
    Json* value;
    std::size_t member = 0;            // objects: the member whose value comes next
    std::unique_ptr<KeyIndex> index;  // objects past a few keys
    mutable std::optional<std::string> pointer;
  };

  // Stores a value where the next one goes, built in place.
  template <class V>
  Json& slot(V&& value) {
    if (frames_.empty()) return root_ = Json(std::forward<V>(value));
    Frame& top = frames_.back();
    if (top.value->is_array()) {
      return top.value->get_ref<Json::array_t&>().emplace_back(std::forward<V>(value));
    }
    auto& members = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
    return members[top.member].second = Json(std::forward<V>(value));
  }
  template <class V>
  bool put(V&& value) {
    slot(std::forward<V>(value));
    return true;
  }
  bool open(Json::value_t type);
  bool close() {
    frames_.pop_back();
    return true;
  }
  void fail(Failure::Kind kind, std::string what);

  Watch& watch_;
  Json root_;
  std::vector<Frame> frames_;
  std::uint64_t comparisons_ = 0;
  std::optional<Failure> failure_;
};

// RFC 6901 escaping of one reference token.
[[nodiscard]] std::string pointer_token(std::string_view key);

// Serialization; indent < 0 is compact. Fails (with the library's text) only
// for strings that are not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> dump(const Json& value, int indent);

}  // namespace qel::json_strict
