#include "store/info.h"

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "store/atomic.h"

namespace qel::info {

namespace fs = std::filesystem;
using json_record::Json;

bool decode(const Json& v, PidValue& out, const json_record::Ctx& ctx) {
  // The number form is tried first, so each form round-trips as it was.
  if (std::uint32_t n = 0; json_record::decode(v, n, ctx)) {
    out.value = n;
    return true;
  }
  if (std::string s; json_record::decode(v, s, ctx)) {
    out.value = std::move(s);
    return true;
  }
  return false;  // "data did not match any variant of untagged enum PidValue"
}

Json encode(const PidValue& v) {
  return std::visit([](const auto& x) { return json_record::encode(x); }, v.value);
}

std::optional<InfoJson> parse(std::string_view text) {
  auto doc = json_strict::parse(text);
  // Any key twice at the top level makes the file unreadable, known or not.
  if (!doc || doc->any_duplicate_in("")) return std::nullopt;
  InfoJson out;
  if (!json_record::decode(doc->value, out, json_record::Ctx{*doc, ""})) return std::nullopt;
  return out;
}

IoResult<std::string> serialize(const InfoJson& record) {
  auto text = json_record::to_text(record, -1);
  if (!text) return std::unexpected(IoError(ErrorKind::InvalidData, text.error()));
  return *text;
}

std::optional<InfoJson> read(const fs::path& owl_dir) {
  for (int attempt = 0; attempt < INFO_READ_ATTEMPTS; ++attempt) {
    auto text = platform::fs::read_regular_file(owl_dir / INFO_FILE);
    if (!text) continue;
    if (auto record = parse(*text)) return record;
  }
  return std::nullopt;
}

IoResult<void> write(const fs::path& owl_dir, const InfoJson& record) {
  auto text = serialize(record);
  if (!text) return std::unexpected(text.error());
  return atomic::write(owl_dir / INFO_FILE, *text);
}

IoResult<void> update(const fs::path& owl_dir, const std::function<void(InfoJson&)>& change,
                      std::optional<std::chrono::milliseconds> lock_wait) {
  auto lock = lock_wait ? platform::FileLock::exclusive_within(owl_dir / LOCK_FILE, *lock_wait)
                        : platform::FileLock::exclusive(owl_dir / LOCK_FILE);
  if (!lock) return std::unexpected(lock.error());
  auto record = read(owl_dir);
  if (!record) return std::unexpected(IoError(ErrorKind::NotFound, "info.json absent or unreadable"));
  change(*record);
  return write(owl_dir, *record);
  // The lock goes with its handle here, after the rename.
}

IoResult<void> set_driven_by(const fs::path& owl_dir, const std::optional<std::string>& by,
                             std::optional<std::chrono::milliseconds> lock_wait) {
  return update(owl_dir, [&](InfoJson& r) { r.driven_by = by; }, lock_wait);
}

IoResult<void> set_viewer_count(const fs::path& owl_dir, std::uint32_t count,
                                std::optional<std::chrono::milliseconds> lock_wait) {
  return update(
      owl_dir, [&](InfoJson& r) { r.viewer_count = count == 0 ? std::nullopt : std::optional(count); }, lock_wait);
}

IoResult<void> set_input_backpressure(const fs::path& owl_dir, bool on,
                                      std::optional<std::chrono::milliseconds> lock_wait) {
  return update(
      owl_dir, [&](InfoJson& r) { r.input_backpressure = on ? std::optional(true) : std::nullopt; }, lock_wait);
}

}  // namespace qel::info
