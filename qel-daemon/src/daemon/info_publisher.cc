#include "daemon/info_publisher.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "proto/error.h"
#include "store/info.h"

namespace qel {
namespace {

// A publication waits at most this long for an owl's info.json lock and for
// the opens under it (another process's lease on a file), then gives up: a
// process holding either must not freeze the session (publications run under
// its lock).
constexpr std::chrono::milliseconds kInfoLockWait{500};

// Failures that publish nothing by design and say nothing: no owl folder or
// no info.json to publish to (ENOENT), and a link where the folder, the lock
// file, info.json or its temporary should be (refused, never followed).
bool quiet_failure(const IoError& error) { return error.os_code == ENOENT || error.os_code == ELOOP; }

// info.json in the endpoint's owl folder. The folder is opened afresh for
// each publication, so a link put on its way since the spawn is not followed
// either. A failure is one line on standard error, unless quiet_failure (or
// the folder is refused as a link): the session goes on either way.
class OwlFiles final : public InfoPublisher {
 public:
  void set_driven_by(std::string_view endpoint, std::optional<std::string_view> by) override {
    std::optional<std::string> value;
    if (by) value.emplace(*by);
    in_owl_dir(endpoint, "driven_by",
               [&](const auto& dir) { return info::set_driven_by(dir, value, kInfoLockWait); });
  }
  void set_viewer_count(std::string_view endpoint, std::uint32_t count) override {
    in_owl_dir(endpoint, "viewer_count",
               [&](const auto& dir) { return info::set_viewer_count(dir, count, kInfoLockWait); });
  }
  void set_input_backpressure(std::string_view endpoint, bool flag) override {
    in_owl_dir(endpoint, "input_backpressure",
               [&](const auto& dir) { return info::set_input_backpressure(dir, flag, kInfoLockWait); });
  }

 private:
  template <class Fn>
  static void in_owl_dir(std::string_view endpoint, std::string_view field, Fn&& fn) {
    auto dir = info::open_owl_dir(endpoint);
    // InvalidData: a name outside the owlery (told once, at the spawn) or a link on the way.
    if (!dir && (dir.error().kind == ErrorKind::InvalidData || quiet_failure(dir.error()))) return;
    const IoResult<void> done = dir ? fn(*dir) : std::unexpected(std::move(dir.error()));
    if (done || quiet_failure(done.error())) return;
    diag_line(fmt::format("INFO_PUBLISH_FAILED: endpoint {:?}: {} not published: {}", endpoint, field,
                          done.error().text));
  }
};

}  // namespace

InfoPublisher& InfoPublisher::owl_files() {
  // Never destroyed: detached session threads publish while the process
  // runs its exit handlers.
  static OwlFiles* const target = new OwlFiles;
  return *target;
}

}  // namespace qel
