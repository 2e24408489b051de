// Conversion of protocol records to and from JSON, driven by one field table
// per record. Owns the table form (name, member, presence), the rules for
// every field type and the reader's messages. Does not own the records
// themselves (daemon/records.h, daemon/net_records.h) nor frames (daemon/codec.h).
//
// Writing: one object, keys in table order; Omitted fields are left out when
// absent (an empty map or list counts as absent), Null fields are written as
// null. Reading: an object (keys matched exactly, unknown keys ignored) or an
// array of the field values in table order whose tail may stop where every
// remaining field has a default. Null reads as absent for std::optional
// members and as null for Json members; anywhere else it is an invalid type.
//
// A new record costs one specialization:
//   template <> struct record::Schema<KillReq> {
//     static constexpr std::string_view name = "KillReq";
//     static constexpr auto fields = std::tuple{field("session_id", &KillReq::session_id)};
//   };
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/frame.h"

namespace qel::record {

using Status = std::expected<void, std::string>;

enum class Presence {
  Required,  // the key must be there on read; always written
  Default,   // an absent key leaves the member's initial value; always written
  Omitted,   // absent/null reads as absent; left out on write when absent or empty
  Null,      // absent/null reads as absent; written as null when absent
};

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member,
                            Presence presence = Presence::Required) {
  return {name, member, presence};
}

// Specialized per record: `name` and the `fields` tuple in declaration order.
template <class R>
struct Schema;
// Specialized per enumeration: `names`, the wire strings indexed by ordinal.
template <class E>
struct EnumSchema;

template <class R>
concept Tabled = requires {
  Schema<R>::fields;
};
template <class E>
concept Named = std::is_enum_v<E> && requires {
  EnumSchema<E>::names;
};

// The reader's messages.
std::string describe(const Json& found);  // null, boolean `true`, integer `5`, string "x", ...
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string struct_with(std::string_view name, std::size_t fields);  // "struct X with 3 elements"
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names);

// Codec<V>: `read(json, out)` for const and movable JSON (strings and JSON
// values are moved out of an rvalue), `write(value)` to a JSON value.
template <class V>
struct Codec;

namespace detail {

template <class J, class X>
decltype(auto) like(X& x) {
  if constexpr (std::is_const_v<std::remove_reference_t<J>> || std::is_lvalue_reference_v<J>) {
    return static_cast<const X&>(x);
  } else {
    return std::move(x);
  }
}

template <class J>
constexpr bool movable_json =
    !std::is_const_v<std::remove_reference_t<J>> && !std::is_lvalue_reference_v<J>;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class F>
struct field_member;
template <class R, class M>
struct field_member<Field<R, M>> {
  using type = M;
};

template <class M>
bool absent(const M& m) {
  if constexpr (is_optional<M>::value) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); } && !std::same_as<M, std::string>) {
    return m.empty();
  } else {
    return false;
  }
}

template <class I>
std::string int_name() {
  return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
}

}  // namespace detail

template <class I>
requires std::integral<I> &&(!std::same_as<I, bool>)struct Codec<I> {
  template <class J>
  static Status read(J&& j, I& out) {
    if (!j.is_number_integer()) return std::unexpected(invalid_type(j, detail::int_name<I>()));
    // Only the value counts, not how the JSON value holds it: the parser
    // keeps non-negative numbers unsigned, a value built in code may keep
    // them signed.
    const bool negative = !j.is_number_unsigned() && j.template get<std::int64_t>() < 0;
    if (!negative) {
      const std::uint64_t v = j.is_number_unsigned() ? j.template get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(j.template get<std::int64_t>());
      if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected(
            invalid_value("integer `" + std::to_string(v) + "`", detail::int_name<I>()));
      }
      out = static_cast<I>(v);
      return {};
    }
    const auto v = j.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      return std::unexpected(invalid_value("integer `" + std::to_string(v) + "`", detail::int_name<I>()));
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        return std::unexpected(
            invalid_value("integer `" + std::to_string(v) + "`", detail::int_name<I>()));
      }
      out = static_cast<I>(v);
      return {};
    }
  }
  static Json write(I v) { return Json(v); }
};

template <>
struct Codec<bool> {
  template <class J>
  static Status read(J&& j, bool& out) {
    if (!j.is_boolean()) return std::unexpected(invalid_type(j, "a boolean"));
    out = j.template get<bool>();
    return {};
  }
  static Json write(bool v) { return Json(v); }
};

template <>
struct Codec<std::string> {
  template <class J>
  static Status read(J&& j, std::string& out) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
    if constexpr (detail::movable_json<J>) {
      out = std::move(j.template get_ref<std::string&>());
    } else {
      out = j.template get_ref<const std::string&>();
    }
    return {};
  }
  template <class S>
  static Json write(S&& v) {
    return Json(std::forward<S>(v));
  }
};

// Any JSON value, null included, taken as it is.
template <>
struct Codec<Json> {
  template <class J>
  static Status read(J&& j, Json& out) {
    out = std::forward<J>(j);
    return {};
  }
  template <class S>
  static Json write(S&& v) {
    return Json(std::forward<S>(v));
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class J>
  static Status read(J&& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    T v{};
    if (auto st = Codec<T>::read(std::forward<J>(j), v); !st) return st;
    out = std::move(v);
    return {};
  }
  template <class O>
  static Json write(O&& v) {
    if (!v) return Json(nullptr);
    return Codec<T>::write(*std::forward<O>(v));
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class J>
  static Status read(J&& j, std::vector<T>& out) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    out.clear();
    out.reserve(j.size());
    for (auto& el : j) {
      T v{};
      if (auto st = Codec<T>::read(detail::like<J>(el), v); !st) return st;
      out.push_back(std::move(v));
    }
    return {};
  }
  template <class V>
  static Json write(V&& v) {
    Json a = Json::array();
    a.get_ref<Json::array_t&>().reserve(v.size());
    for (auto& el : v) a.push_back(Codec<T>::write(detail::like<V&&>(el)));
    return a;
  }
};

// Text-keyed maps: written with their keys ascending in byte order.
template <class T>
struct Codec<std::map<std::string, T>> {
  template <class J>
  static Status read(J&& j, std::map<std::string, T>& out) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "a map"));
    out.clear();
    for (auto& kv : j.template get_ref<const Json::object_t&>()) {
      T v{};
      if (auto st = Codec<T>::read(kv.second, v); !st) return st;
      out.insert_or_assign(kv.first, std::move(v));
    }
    return {};
  }
  template <class V>
  static Json write(V&& v) {
    Json o = Json::object();
    for (auto& [k, el] : v) o.emplace(k, Codec<T>::write(detail::like<V&&>(el)));
    return o;
  }
};

// Unit enumerations: the wire string, or on read also the one-key object
// whose value is null.
template <Named E>
struct Codec<E> {
  static constexpr auto& names = EnumSchema<E>::names;

  static std::expected<E, std::string> lookup(std::string_view s) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return static_cast<E>(i);
    }
    return std::unexpected(unknown_variant(s, names));
  }

  template <class J>
  static Status read(J&& j, E& out) {
    if (j.is_string()) {
      auto e = lookup(j.template get_ref<const std::string&>());
      if (!e) return std::unexpected(e.error());
      out = *e;
      return {};
    }
    if (j.is_object()) {
      if (j.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
      const auto& kv = *j.template get_ref<const Json::object_t&>().begin();
      auto e = lookup(kv.first);
      if (!e) return std::unexpected(e.error());
      if (!kv.second.is_null()) return std::unexpected(invalid_type(kv.second, "unit"));
      out = *e;
      return {};
    }
    return std::unexpected(invalid_type(j, "string or map"));
  }
  static Json write(E v) { return Json(std::string(names[static_cast<std::size_t>(v)])); }
  static std::string_view wire(E v) { return names[static_cast<std::size_t>(v)]; }
};

// Records with a table. A class of its own rather than a partial
// specialization of Codec, so its members can be instantiated extern.
template <class R>
struct TableCodec {
  static constexpr auto& fields = Schema<R>::fields;
  using Fields = std::remove_cvref_t<decltype(Schema<R>::fields)>;
  static constexpr std::size_t N = std::tuple_size_v<Fields>;
  using Seq = std::make_index_sequence<N>;

  // Plain members, defined below the class: each record's header declares
  // them extern and one file compiles them, not every file that converts.
  static Status read(const Json& j, R& out);
  static Status read(Json&& j, R& out);
  static Json write(const R& r);
  static Json write(R&& r);

 private:
  template <class J>
  static Status read_as(auto& j, R& out) {
    if (j.is_object()) return read_object<J>(j, out, Seq{});
    if (j.is_array()) return read_array<J>(j, out, Seq{});
    return std::unexpected(invalid_type(j, std::string("struct ").append(Schema<R>::name)));
  }

  template <class RR>
  static Json write_as(RR&& r) {
    Json o = Json::object();
    write_fields(std::forward<RR>(r), o, Seq{});
    return o;
  }

  template <std::size_t I>
  using Member = typename detail::field_member<std::tuple_element_t<I, Fields>>::type;
  template <class J>
  using Object =
      std::conditional_t<detail::movable_json<J>, Json::object_t&, const Json::object_t&>;
  template <class J>
  using Array = std::conditional_t<detail::movable_json<J>, Json::array_t&, const Json::array_t&>;

  template <class J, std::size_t... I>
  static Status read_object(auto& j, R& out, std::index_sequence<I...>) {
    // A parsed JSON object never holds a key twice; `seen` keeps the rule anyway.
    std::array<bool, N> seen{};
    for (auto& kv : j.template get_ref<Object<J>>()) {
      Status st;
      (void)((kv.first == std::get<I>(fields).name &&
              (st = key<J, I>(kv.second, out, seen[I]), true)) ||
             ...);
      if (!st) return st;
    }
    Status st;
    (void)((st = present<I>(seen[I])) && ...);
    return st;
  }

  template <class J, std::size_t I>
  static Status key(auto& v, R& out, bool& seen) {
    if (seen) return std::unexpected(duplicate_field(std::get<I>(fields).name));
    seen = true;
    return Codec<Member<I>>::read(detail::like<J>(v), out.*(std::get<I>(fields).member));
  }

  template <std::size_t I>
  static Status present(bool seen) {
    const auto& f = std::get<I>(fields);
    if (!seen && f.presence == Presence::Required) return std::unexpected(missing_field(f.name));
    return {};
  }

  template <class J, std::size_t... I>
  static Status read_array(auto& j, R& out, std::index_sequence<I...>) {
    auto& arr = j.template get_ref<Array<J>>();
    Status st;
    (void)((st = element<J, I>(arr, out)) && ...);
    if (!st) return st;
    if (arr.size() > N)
      return std::unexpected(invalid_length(arr.size(), "fewer elements in array"));
    return {};
  }

  // Element I is field I; a missing tail is fine while its fields have defaults.
  template <class J, std::size_t I>
  static Status element(auto& arr, R& out) {
    const auto& f = std::get<I>(fields);
    if (I < arr.size()) return Codec<Member<I>>::read(detail::like<J>(arr[I]), out.*(f.member));
    if (f.presence == Presence::Required) {
      return std::unexpected(invalid_length(I, struct_with(Schema<R>::name, N)));
    }
    return {};
  }

  template <class RR, std::size_t... I>
  static void write_fields(RR&& r, Json& o, std::index_sequence<I...>) {
    auto& obj = o.get_ref<Json::object_t&>();
    obj.reserve(N);
    (write_one<I>(std::forward<RR>(r), obj), ...);
  }

  template <std::size_t I, class RR>
  static void write_one(RR&& r, Json::object_t& obj) {
    const auto& f = std::get<I>(fields);
    auto& m = r.*(f.member);
    if (f.presence == Presence::Omitted && detail::absent(m)) return;
    // Keys of a record are distinct, so append without the map's lookup.
    obj.Container::emplace_back(std::string(f.name),
                                Codec<Member<I>>::write(detail::like<RR&&>(m)));
  }
};

template <class R>
Status TableCodec<R>::read(const Json& j, R& out) {
  return read_as<const Json&>(j, out);
}
template <class R>
Status TableCodec<R>::read(Json&& j, R& out) {
  return read_as<Json&&>(j, out);
}
template <class R>
Json TableCodec<R>::write(const R& r) {
  return write_as<const R&>(r);
}
template <class R>
Json TableCodec<R>::write(R&& r) {
  return write_as<R&&>(std::move(r));
}

template <Tabled R>
struct Codec<R> : TableCodec<R> {};

// The record as a JSON value (moved out of an rvalue record).
template <class R>
[[nodiscard]] Json to_json(R&& r) {
  return Codec<std::remove_cvref_t<R>>::write(std::forward<R>(r));
}

// The record read from a JSON value (strings and JSON values are moved out of
// an rvalue), or the reader's message.
template <class R, class J>
requires std::same_as<std::remove_cvref_t<J>, Json>
[[nodiscard]] std::expected<R, std::string> from_json(J&& j) {
  R out{};
  if (auto st = Codec<R>::read(std::forward<J>(j), out); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace qel::record
