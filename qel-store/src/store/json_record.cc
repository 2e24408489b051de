/*
 * Leaf value codecs for the record layer: each decode checks the JSON type, writes its output only
 * on a match and returns false otherwise, which Reader turns into a failed record, while each
 * encode wraps the value back into Json.
 */
#include "store/json_record.h"

namespace qel::json_record {

bool decode(const Json& v, std::string& out, const Ctx&) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool decode(const Json& v, std::uint64_t& out, const Ctx&) {
  // The parser gives unsigned only for non-negative integers without a
  // fraction or exponent that fit 64 bits; everything else is a wrong type.
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

bool decode(const Json& v, std::uint32_t& out, const Ctx&) {
  // Values above the 32-bit maximum are refused rather than truncated, so 4294967296 returns false
  // while 4294967295 decodes.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return true;
}

bool decode(const Json& v, bool& out, const Ctx&) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool decode(const Json& v, Json& out, const Ctx&) {
  // Accepts every value, null included, so a required Json field fails only when its key is
  // missing.
  out = v;
  return true;
}

bool decode(const Json& v, std::map<std::string, Json>& out, const Ctx&) {
  if (!v.is_object()) return false;
  // Cleared first so entries left in the output from before do not survive.
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = it.value();
  return true;
}

Json encode(const std::string& v) { return Json(v); }
Json encode(std::uint64_t v) { return Json(v); }
Json encode(std::uint32_t v) { return Json(v); }
Json encode(bool v) { return Json(v); }
Json encode(const Json& v) { return v; }

Json encode(const std::map<std::string, Json>& v) {
  // The std::map hands keys back sorted, so the file's original key order is not kept.
  Json o = Json::object();
  for (const auto& [k, value] : v) o[k] = value;
  return o;
}

}  // namespace qel::json_record
