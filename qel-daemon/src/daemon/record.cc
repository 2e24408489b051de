/*
 * Builds the plain-text messages the JSON record reader returns when a value does not fit.
 * describe renders a found JSON value as its kind and, for scalars, its value, using float_text
 * for doubles and quoted for strings. The other functions place that text, field names, lengths or
 * variant lists into fixed sentence patterns. Each call returns a new string and no state is
 * shared, so they may be called in any order.
 */
#include "daemon/record.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace qel::record {
namespace {

// Shortest round-trip digits; positional between 1e-5 and 1e16, else
// scientific without a '+' ("1e20", "1.5e-7"), always with a decimal point
// in positional form ("2.0").
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double, in d.ddde±XX form; 1234.5 becomes 1.2345e+03.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  int exp = 0;
  // from_chars accepts no leading '+', so only a '+' is skipped; a '-' stays and parses as a
  // negative exponent.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int len = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and exp is 3, so point is 4 and the middle branch writes
  // 1234.5.
  const int point = exp + 1;  // digits before the decimal point
  // Whole numbers: 100.0 gives digits 1 and point 3, which is padded to 100 and given .0.
  if (point >= len && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

// A string shown quoted with the usual escapes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Bytes are read as unsigned char so those at or above 0x80 stay non-negative, skip the control
  // check and are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Both integer kinds print alike, so a value the parser kept unsigned and one built signed are
// described the same; the discarded kind leaves the switch and gets the fallback below.
std::string describe(const Json& found) {
  switch (found.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", found.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", found.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(found.get<double>()));
    case Json::value_t::string:
      return "string " + quoted(found.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

std::string struct_with(std::string_view name, std::size_t fields) {
  // Singular only for exactly one field: struct X with 1 element, but struct X with 0 elements.
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// One name gives expected `a`, two give `a` or `b`, three or more give one of `a`, `b`, `c`; an
// empty list gets its own sentence.
std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", got);
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", got, expected);
}

}  // namespace qel::record
