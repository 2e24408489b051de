// An owl's status file, info.json, and the lock that serializes its writers.
// Owns: the record's form and the locked read-modify-write. Does not own:
// creating info.json (nothing here does) or the meaning of fields other than
// driven_by, viewer_count and input_backpressure, which are carried through.
//
// info.json: one compact JSON object (no white space, no line end), keys in
// the order of InfoJson's fields; absent optional fields are left out. On
// reading, null reads as absent; unknown keys are ignored (so dropped by the
// next write); a key given twice, a missing required key or a wrong type make
// the file unreadable, and an update then fails without touching it.
//
// .info.lock beside it: empty, created on first use, never removed. Every
// writer holds it exclusively from before the read until after the rename.
// Inside an owl folder held open none of these names is followed when it is
// a link.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/fs.h"
#include "proto/error.h"
#include "store/json_record.h"

namespace qel::info {

inline constexpr int INFO_READ_ATTEMPTS = 5;
inline constexpr const char* INFO_FILE = "info.json";
inline constexpr const char* LOCK_FILE = ".info.lock";

// A pid as the file holds it: a number that fits u32, else a string.
struct PidValue {
  std::variant<std::uint32_t, std::string> value;  // Number, Text
  bool operator==(const PidValue&) const = default;
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;
  bool operator==(const PsycheHostError&) const = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;
  bool operator==(const InfoJson&) const = default;
};

template <class Io, json_record::Self<PsycheHostError> R>
void visit_fields(Io& io, R& e) {
  io.field("reason", e.reason);
  io.field("ts", e.ts);
  io.field("attempts", e.attempts);
}

template <class Io, json_record::Self<InfoJson> R>
void visit_fields(Io& io, R& e) {
  io.field("id", e.id);
  io.field("started", e.started);
  io.field("pid", e.pid);
  io.field("session_id", e.session_id);
  io.field("state", e.state);
  io.field("parent_pid", e.parent_pid);
  io.field("cwd", e.cwd);
  io.field("status", e.status);
  io.field("last_active_ms", e.last_active_ms);
  io.field("driven_by", e.driven_by);
  io.field("viewer_count", e.viewer_count);
  io.field("rest_state", e.rest_state);
  io.field("dormant_since_ms", e.dormant_since_ms);
  io.field("auto_suspend_after_ms", e.auto_suspend_after_ms);
  io.field("resources", e.resources);
  io.field("home_subnet", e.home_subnet);
  io.field("adapter", e.adapter);
  io.field("psyche_host_error", e.psyche_host_error);
  io.field("controllable", e.controllable);
  io.field("input_backpressure", e.input_backpressure);
}

bool decode(const json_record::Json& v, PidValue& out, const json_record::Ctx& ctx);
json_record::Json encode(const PidValue& v);

// Parses the whole text of an info.json; nothing when it is not a record.
[[nodiscard]] std::optional<InfoJson> parse(std::string_view text);
[[nodiscard]] IoResult<std::string> serialize(const InfoJson& record);

// The owl's folder opened for reading and writing its files: from the
// owlery (a link itself or not: where it lies is the user's choice), one part
// at a time, following no link below it, so that a link put there cannot
// lead the files outside. Errors of ErrorKind::InvalidData refuse the folder:
// a name perch::owl_dir_below refuses ("owl folder of {name} is outside
// the owlery", the name JSON-quoted) or a link on the way (the platform's "a
// link, not followed"). Others are the system's, NotFound for a folder that
// does not exist (yet).
[[nodiscard]] IoResult<platform::fs::Dir> open_owl_dir(std::string_view name);
[[nodiscard]] IoResult<platform::fs::Dir> open_owl_dir_in(const std::filesystem::path& owlery, std::string_view name);
// Whether open_owl_dir refuses the owl's folder as it stands now.
[[nodiscard]] bool owl_dir_refused(std::string_view name);

// Up to INFO_READ_ATTEMPTS reads in a row; the first good one wins. Takes no lock.
[[nodiscard]] std::optional<InfoJson> read(const platform::fs::Dir& owl_dir);
// Replaces info.json whole; the folder is not created.
[[nodiscard]] IoResult<void> write(const platform::fs::Dir& owl_dir, const InfoJson& record);
// Locked read-modify-write. Fails with NotFound "info.json absent or
// unreadable" (leaving the file alone) when there is no good record; its
// os_code is that of the last failed read (ENOENT: there is no info.json),
// 0 when the file was read but holds no record.
// With `lock_wait`, the update keeps within that time counted from the call:
// the lock and the opens of info.json and of its temporary, which wait out
// another process's lease on them (platform::fs::OpenDeadline), give up with
// ErrorKind::TimedOut "{lock|read|write} {path}: held by another" once it has
// passed (the rename's few retries come on top). Without, it waits as long
// as another holder keeps the lock, and for a lease as a plain open would.
[[nodiscard]] IoResult<void> update(const platform::fs::Dir& owl_dir, const std::function<void(InfoJson&)>& change,
                                    std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// The same through a folder's path (links on the way followed).
[[nodiscard]] std::optional<InfoJson> read(const std::filesystem::path& owl_dir);
[[nodiscard]] IoResult<void> write(const std::filesystem::path& owl_dir, const InfoJson& record);
[[nodiscard]] IoResult<void> update(const std::filesystem::path& owl_dir, const std::function<void(InfoJson&)>& change,
                                    std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

[[nodiscard]] IoResult<void> set_driven_by(const platform::fs::Dir& owl_dir, const std::optional<std::string>& by,
                                           std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
// 0 removes the field.
[[nodiscard]] IoResult<void> set_viewer_count(const platform::fs::Dir& owl_dir, std::uint32_t count,
                                              std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
// false removes the field; false is never written.
[[nodiscard]] IoResult<void> set_input_backpressure(const platform::fs::Dir& owl_dir, bool on,
                                                    std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

}  // namespace qel::info
