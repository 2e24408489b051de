// The strict JSON reader under every data-folder file. Contract: never
// throws; accepts exactly what the library accepts minus a byte-order mark,
// invalid UTF-8 and nesting deeper than MAX_DEPTH; reports a duplicate exactly when some object has more
// keys in the text than in its value, and every reported key sits in the
// object its pointer names (when that object survived); an accepted value
// dumps, compact and pretty, to text that reads back equal and duplicate-free.
#include <algorithm>
#include <vector>

#include "fuzz.h"
#include "store/json_strict.h"
#include "store/text.h"

namespace {

using qel::json_strict::Json;

struct Shape {
  bool duplicate = false;  // some object holds fewer members than keys were given for it
  std::size_t depth = 0;   // deepest nesting of arrays and objects
};

Shape shape_of(std::string_view text) {
  std::vector<std::size_t> keys;  // per open object, innermost last
  Shape out;
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::object_start || ev == Json::parse_event_t::array_start) {
      out.depth = std::max(out.depth, static_cast<std::size_t>(depth) + 1);
    }
    switch (ev) {
      case Json::parse_event_t::object_start:
        keys.push_back(0);
        break;
      case Json::parse_event_t::key:
        ++keys.back();
        break;
      case Json::parse_event_t::object_end:
        if (keys.back() != parsed.size()) out.duplicate = true;
        keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  const Json parsed = Json::parse(text.begin(), text.end(), cb, false);
  (void)parsed;
  return out;
}

// Whether the path to `ptr` passes a duplicated key: the value there may be
// the later one, not the object the duplicate was found in.
bool behind_duplicate(const qel::json_strict::Document& doc, std::string_view ptr) {
  for (const auto& [p, keys] : doc.duplicates) {
    for (const auto& k : keys) {
      const std::string via = p + "/" + qel::json_strict::pointer_token(k);
      if (ptr.starts_with(via) && (ptr.size() == via.size() || ptr[via.size()] == '/')) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qel::fuzz::as_text(data, size);
  try {
    const auto doc = qel::json_strict::parse(text);
    const bool lenient = Json::accept(text.begin(), text.end());
    const Shape shape = lenient ? shape_of(text) : Shape{};
    const bool want = !text.starts_with("\xef\xbb\xbf") && qel::text::valid_utf8(text) && lenient &&
                      shape.depth <= qel::json_strict::MAX_DEPTH;
    FUZZ_CHECK(doc.has_value() == want);
    if (!doc) return 0;
    ++qel::fuzz::accepted();

    FUZZ_CHECK(doc->value == Json::parse(text.begin(), text.end()));
    FUZZ_CHECK(doc->duplicates.empty() == !shape.duplicate);
    for (const auto& [ptr, keys] : doc->duplicates) {
      FUZZ_CHECK(!keys.empty());
      FUZZ_CHECK(doc->any_duplicate_in(ptr));
      for (const auto& key : keys) {
        FUZZ_CHECK(doc->duplicated(ptr, key));
        const Json::json_pointer jp(ptr);
        if (doc->value.contains(jp) && doc->value.at(jp).is_object() && !behind_duplicate(*doc, ptr)) {
          FUZZ_CHECK(doc->value.at(jp).contains(key));
        }
      }
    }

    for (int indent : {-1, 2}) {
      const auto out = qel::json_strict::dump(doc->value, indent);
      FUZZ_CHECK(out.has_value());
      const auto back = qel::json_strict::parse(*out);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(back->value == doc->value);
      FUZZ_CHECK(back->duplicates.empty());
    }
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
