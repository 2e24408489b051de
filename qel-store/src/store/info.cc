#include "store/info.h"

#include <fmt/format.h>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "store/atomic.h"
#include "store/perch.h"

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

IoResult<platform::fs::Dir> open_owl_dir(std::string_view name) { return open_owl_dir_in(perch::owlery_dir(), name); }

IoResult<platform::fs::Dir> open_owl_dir_in(const fs::path& owlery, std::string_view name) {
  const auto below = perch::owl_dir_below(name);
  if (!below) return io_error(ErrorKind::InvalidData, fmt::format("owl folder of {:?} is outside the owlery", name));
  auto top = platform::fs::Dir::open(owlery);
  if (!top) return std::unexpected(std::move(top.error()));
  return top->open_below(*below);
}

bool owl_dir_refused(std::string_view name) {
  auto dir = open_owl_dir(name);
  return !dir && dir.error().kind == ErrorKind::InvalidData;
}

namespace {

// Up to INFO_READ_ATTEMPTS reads in a row; the first good one wins. Else the
// last read's error, or an error without a code when the file was read but
// holds no record; a read that ran out of time ends the attempts.
IoResult<InfoJson> read_record(const platform::fs::Dir& owl_dir, platform::fs::OpenDeadline until) {
  IoError last;
  for (int attempt = 0; attempt < INFO_READ_ATTEMPTS; ++attempt) {
    auto text = owl_dir.read_regular_file(INFO_FILE, until);
    if (!text) {
      if (text.error().kind == ErrorKind::TimedOut) return std::unexpected(std::move(text.error()));
      last = std::move(text.error());
      continue;
    }
    if (auto record = parse(*text)) return *std::move(record);
    last = IoError();
  }
  return std::unexpected(std::move(last));
}

IoResult<void> write_until(const platform::fs::Dir& owl_dir, const InfoJson& record,
                           platform::fs::OpenDeadline until) {
  auto text = serialize(record);
  if (!text) return std::unexpected(text.error());
  return atomic::write_in(owl_dir, INFO_FILE, *text, until);
}

}  // namespace

std::optional<InfoJson> read(const platform::fs::Dir& owl_dir) {
  auto record = read_record(owl_dir, std::nullopt);
  if (!record) return std::nullopt;
  return *std::move(record);
}

IoResult<void> write(const platform::fs::Dir& owl_dir, const InfoJson& record) {
  return write_until(owl_dir, record, std::nullopt);
}

IoResult<void> update(const platform::fs::Dir& owl_dir, const std::function<void(InfoJson&)>& change,
                      std::optional<std::chrono::milliseconds> lock_wait) {
  // One deadline for the whole cycle: a publisher holds a session's lock
  // meanwhile.
  const platform::fs::OpenDeadline until = platform::fs::deadline_after(lock_wait);
  auto lock = platform::FileLock::exclusive_in_until(owl_dir, LOCK_FILE, until);
  if (!lock) return std::unexpected(lock.error());
  auto record = read_record(owl_dir, until);
  if (!record) {
    if (record.error().kind == ErrorKind::TimedOut) return std::unexpected(std::move(record.error()));
    return std::unexpected(IoError(ErrorKind::NotFound, "info.json absent or unreadable", record.error().os_code));
  }
  change(*record);
  return write_until(owl_dir, *record, until);
  // The lock goes with its handle here, after the rename.
}

std::optional<InfoJson> read(const fs::path& owl_dir) {
  auto dir = platform::fs::Dir::open(owl_dir);
  if (!dir) return std::nullopt;
  return read(*dir);
}

IoResult<void> write(const fs::path& owl_dir, const InfoJson& record) {
  auto dir = platform::fs::Dir::open(owl_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return write(*dir, record);
}

IoResult<void> update(const fs::path& owl_dir, const std::function<void(InfoJson&)>& change,
                      std::optional<std::chrono::milliseconds> lock_wait) {
  auto dir = platform::fs::Dir::open(owl_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return update(*dir, change, lock_wait);
}

IoResult<void> set_driven_by(const platform::fs::Dir& owl_dir, const std::optional<std::string>& by,
                             std::optional<std::chrono::milliseconds> lock_wait) {
  return update(owl_dir, [&](InfoJson& r) { r.driven_by = by; }, lock_wait);
}

IoResult<void> set_viewer_count(const platform::fs::Dir& owl_dir, std::uint32_t count,
                                std::optional<std::chrono::milliseconds> lock_wait) {
  return update(
      owl_dir, [&](InfoJson& r) { r.viewer_count = count == 0 ? std::nullopt : std::optional(count); }, lock_wait);
}

IoResult<void> set_input_backpressure(const platform::fs::Dir& owl_dir, bool on,
                                      std::optional<std::chrono::milliseconds> lock_wait) {
  return update(
      owl_dir, [&](InfoJson& r) { r.input_backpressure = on ? std::optional(true) : std::nullopt; }, lock_wait);
}

}  // namespace qel::info
