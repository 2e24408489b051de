#include "daemon/info_publisher.h"

#include <chrono>
#include <optional>
#include <string>

#include "store/info.h"

namespace qel {
namespace {

// A publication waits at most this long for an owl's info.json lock, then
// gives up quietly: another process holding it must not freeze the session
// (publications run under its lock).
constexpr std::chrono::milliseconds kInfoLockWait{500};

// info.json in the endpoint's owl folder; every error is ignored (a missing
// owl or info.json changes nothing and creates nothing). The folder is opened
// afresh for each publication, so a link put on its way since the spawn is
// not followed either.
class OwlFiles final : public InfoPublisher {
 public:
  void set_driven_by(std::string_view endpoint, std::optional<std::string_view> by) override {
    std::optional<std::string> value;
    if (by) value.emplace(*by);
    in_owl_dir(endpoint, [&](const auto& dir) { return info::set_driven_by(dir, value, kInfoLockWait); });
  }
  void set_viewer_count(std::string_view endpoint, std::uint32_t count) override {
    in_owl_dir(endpoint, [&](const auto& dir) { return info::set_viewer_count(dir, count, kInfoLockWait); });
  }
  void set_input_backpressure(std::string_view endpoint, bool flag) override {
    in_owl_dir(endpoint, [&](const auto& dir) { return info::set_input_backpressure(dir, flag, kInfoLockWait); });
  }

 private:
  template <class Fn>
  static void in_owl_dir(std::string_view endpoint, Fn&& fn) {
    if (auto dir = info::open_owl_dir(endpoint)) (void)fn(*dir);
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
