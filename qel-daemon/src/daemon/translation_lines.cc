#include "daemon/translation_lines.h"

#include <set>

#include <nlohmann/json.hpp>

#include "store/json_strict.h"

namespace qel {

namespace {

using Json = nlohmann::ordered_json;

struct ToJson {
  Json operator()(const ToBinary::Init& m) const {
    Json j = Json::object();
    j["type"] = "init";
    j["endpoint_id"] = m.endpoint_id;
    j["node"] = m.node;
    return j;
  }
  Json operator()(const ToBinary::Event& m) const {
    Json j = Json::object();
    j["type"] = "event";
    j["envelope"] = m.envelope;
    return j;
  }
  Json operator()(const ToBinary::Input&) const {
    Json j = Json::object();
    j["type"] = "input";
    return j;
  }
};

// A field fits when it is present exactly once with the variant's type.
const Json* field(const Json& obj, const std::set<std::string>& duplicated, const char* name) {
  if (duplicated.contains(name)) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

IoResult<std::string> ToBinary::to_line() const {
  try {
    return std::visit(ToJson{}, msg).dump();
  } catch (const Json::exception& e) {
    return io_error(ErrorKind::InvalidData, e.what());
  }
}

std::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line) {
  // Top-level keys given more than once: the variant naming such a key does
  // not fit, as a struct refuses a duplicate field.
  class NoteKeys final : public json_strict::Builder::Watch {
   public:
    std::set<std::string> duplicated;
    bool open(std::size_t) override { return true; }
    bool duplicate(const json_strict::Builder& at, const std::string& key) override {
      if (at.depth() == 1) duplicated.insert(key);
      return true;
    }
  } notes;
  json_strict::Builder builder(notes);
  auto parsed = builder.parse(line);
  if (!parsed) return std::unexpected(std::move(parsed.error().what));
  const Json& j = *parsed;
  const auto& duplicated = notes.duplicated;
  if (!j.is_object()) return std::unexpected(std::string(kKeyCmdMismatch));

  if (const Json* v = field(j, duplicated, "key"); v && v->is_string()) {
    return KeyCmd{KeyCmd::Key{v->get<std::string>()}};
  }
  if (const Json* v = field(j, duplicated, "text"); v && v->is_string()) {
    return KeyCmd{KeyCmd::Text{v->get<std::string>()}};
  }
  if (const Json* v = field(j, duplicated, "delay_ms"); v && v->is_number_unsigned()) {
    return KeyCmd{KeyCmd::Delay{v->get<std::uint64_t>()}};
  }
  if (const Json* v = field(j, duplicated, "commit"); v && v->is_boolean()) {
    return KeyCmd{KeyCmd::Commit{v->get<bool>()}};
  }
  return std::unexpected(std::string(kKeyCmdMismatch));
}

}  // namespace qel
