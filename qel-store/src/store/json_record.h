// One field list per record drives both directions: a record type declares
//   template <class Io, json_record::Self<Rec> R> void visit_fields(Io& io, R& rec)
// listing its keys in file order, and Reader/Writer walk it. Owns the shared
// file rules: keys in declaration order, optional fields left out when absent
// and read as absent when missing or null, unknown keys skipped (so dropped on
// the next write), a known key given twice, a required key missing or a value
// of the wrong type failing the whole record.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/json_strict.h"

namespace qel::json_record {

using Json = json_strict::Json;

template <class R, class T>
concept Self = std::same_as<std::remove_const_t<R>, T>;

// Where a value sits in the document being read.
struct Ctx {
  const json_strict::Document& doc;
  std::string pointer;
};

class Reader;
class Writer;

template <class T>
concept Record = requires(Reader& r, T& t, Writer& w, const T& ct) {
  visit_fields(r, t);
  visit_fields(w, ct);
};

// Value decoders: false means "wrong type". Custom types add overloads found
// by argument-dependent lookup.
bool decode(const Json& v, std::string& out, const Ctx& ctx);
bool decode(const Json& v, std::uint64_t& out, const Ctx& ctx);
bool decode(const Json& v, std::uint32_t& out, const Ctx& ctx);
bool decode(const Json& v, bool& out, const Ctx& ctx);
bool decode(const Json& v, Json& out, const Ctx& ctx);  // any value, kept whole
bool decode(const Json& v, std::map<std::string, Json>& out, const Ctx& ctx);
template <class T>
bool decode(const Json& v, std::vector<T>& out, const Ctx& ctx);
template <Record T>
bool decode(const Json& v, T& out, const Ctx& ctx);

Json encode(const std::string& v);
Json encode(std::uint64_t v);
Json encode(std::uint32_t v);
Json encode(bool v);
Json encode(const Json& v);
Json encode(const std::map<std::string, Json>& v);
template <class T>
Json encode(const std::vector<T>& v);
template <Record T>
Json encode(const T& v);

class Reader {
 public:
  Reader(const Json& object, const Ctx& ctx) : object_(object), ctx_(ctx) {}
  bool ok() const { return ok_; }
  const Ctx& ctx() const { return ctx_; }

  // Required.
  template <class T>
  void field(std::string_view key, T& out) {
    const Json* v = lookup(key);
    if (v == nullptr || !decode(*v, out, child(key))) ok_ = false;
  }
  // Optional: missing or null reads as absent.
  template <class T>
  void field(std::string_view key, std::optional<T>& out) {
    out.reset();
    const Json* v = lookup(key);
    if (v == nullptr || v->is_null()) return;
    T value{};
    if (!decode(*v, value, child(key))) {
      ok_ = false;
      return;
    }
    out = std::move(value);
  }
  // Has a default: missing keeps it; null is a wrong type.
  template <class T>
  void field_or(std::string_view key, T& out) {
    const Json* v = lookup(key);
    if (v != nullptr && !decode(*v, out, child(key))) ok_ = false;
  }

 private:
  const Json* lookup(std::string_view key) {
    if (ctx_.doc.duplicated(ctx_.pointer, key)) ok_ = false;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  Ctx child(std::string_view key) const { return Ctx{ctx_.doc, ctx_.pointer + "/" + json_strict::pointer_token(key)}; }

  const Json& object_;
  const Ctx& ctx_;
  bool ok_ = true;
};

class Writer {
 public:
  Json take() { return std::move(object_); }

  template <class T>
  void field(std::string_view key, const T& v) {
    object_[std::string(key)] = encode(v);
  }
  template <class T>
  void field(std::string_view key, const std::optional<T>& v) {
    if (v) object_[std::string(key)] = encode(*v);
  }
  template <class T>
  void field_or(std::string_view key, const T& v) {
    object_[std::string(key)] = encode(v);
  }

 private:
  Json object_ = Json::object();
};

template <class T>
bool decode(const Json& v, std::vector<T>& out, const Ctx& ctx) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (!decode(v[i], item, Ctx{ctx.doc, ctx.pointer + "/" + std::to_string(i)})) return false;
    out.push_back(std::move(item));
  }
  return true;
}

template <Record T>
bool decode(const Json& v, T& out, const Ctx& ctx) {
  if (!v.is_object()) return false;
  Reader r(v, ctx);
  visit_fields(r, out);
  return r.ok();
}

template <class T>
Json encode(const std::vector<T>& v) {
  Json a = Json::array();
  for (const T& item : v) a.push_back(encode(item));
  return a;
}

template <Record T>
Json encode(const T& v) {
  Writer w;
  visit_fields(w, v);
  return w.take();
}

// Whole file text to a record; nothing when the text is not a usable record.
template <Record T>
std::optional<T> from_text(std::string_view text) {
  auto doc = json_strict::parse(text);
  if (!doc) return std::nullopt;
  T out{};
  if (!decode(doc->value, out, Ctx{*doc, ""})) return std::nullopt;
  return out;
}

// Pretty (indent 2) or compact (indent -1) text, no line end after it.
template <Record T>
std::expected<std::string, std::string> to_text(const T& record, int indent) {
  return json_strict::dump(encode(record), indent);
}

}  // namespace qel::json_record
