// The key-command lines a translation program writes back to the broker.
// Contract: never throws; a refusal has a text; an accepted command, written
// back as the one-key line of its variant, parses to the same command; and
// the first variant that fits wins, in the order Key, Text, Delay, Commit.
#include <nlohmann/json.hpp>

#include "daemon/translation_lines.h"
#include "fuzz.h"

namespace {

using Json = nlohmann::ordered_json;

Json line_of(const qel::KeyCmd& c) {
  Json j = Json::object();
  if (auto* k = std::get_if<qel::KeyCmd::Key>(&c.cmd)) j["key"] = k->key;
  if (auto* t = std::get_if<qel::KeyCmd::Text>(&c.cmd)) j["text"] = t->text;
  if (auto* d = std::get_if<qel::KeyCmd::Delay>(&c.cmd)) j["delay_ms"] = d->delay_ms;
  if (auto* m = std::get_if<qel::KeyCmd::Commit>(&c.cmd)) j["commit"] = m->commit;
  return j;
}

bool same(const qel::KeyCmd& a, const qel::KeyCmd& b) {
  if (a.cmd.index() != b.cmd.index()) return false;
  return line_of(a) == line_of(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = qel::fuzz::as_text(data, size);
  try {
    const auto got = qel::parse_key_cmd(line);
    FUZZ_CHECK(got.has_value() || !got.error().empty());

    // Independently, for a JSON object without repeated top-level keys: the
    // first variant whose key holds its type wins, else the line fits none.
    std::size_t top_keys = 0;
    auto count = [&](int depth, Json::parse_event_t ev, Json&) {
      if (depth == 1 && ev == Json::parse_event_t::key) ++top_keys;
      return true;
    };
    const Json j = Json::parse(line.begin(), line.end(), count, false);
    if (got) FUZZ_CHECK(j.is_object());
    if (j.is_object() && top_keys == j.size()) {
      int want = -1;
      if (j.contains("key") && j["key"].is_string()) want = 0;
      else if (j.contains("text") && j["text"].is_string()) want = 1;
      else if (j.contains("delay_ms") && j["delay_ms"].is_number_unsigned()) want = 2;
      else if (j.contains("commit") && j["commit"].is_boolean()) want = 3;
      FUZZ_CHECK(got.has_value() == (want >= 0));
      if (got) FUZZ_CHECK(static_cast<int>(got->cmd.index()) == want);
      if (!got) FUZZ_CHECK(got.error() == qel::kKeyCmdMismatch);
    }
    if (!got) return 0;
    ++qel::fuzz::accepted();
    const std::string back = line_of(*got).dump();
    const auto again = qel::parse_key_cmd(back);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*got, *again));
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
