// The broker's publications into info.json: a session's driven_by,
// viewer_count and input_backpressure, sent to the endpoint's owl folder.
// Owns: the interface, its real target (the owl's files) and the pattern of
// publishing. Does not own: info.json's format and lock (store/info.h) or
// when a value changes (daemon/session.h, daemon/stdin_queue.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qel {

// Where the broker's info.json publications land. The real target updates
// info.json in the endpoint's owl folder under its lock file; a failed update
// changes nothing and creates nothing, and the session goes on. A missing owl
// folder or info.json, and a link on the way, are passed over in silence;
// any other failure writes one line on standard error, `INFO_PUBLISH_FAILED:
// endpoint "{endpoint}": {field} not published: {error text}`. Callers skip
// publications for an empty endpoint (publish_to_owl below).
class InfoPublisher {
 public:
  virtual ~InfoPublisher() = default;
  virtual void set_driven_by(std::string_view endpoint, std::optional<std::string_view> by) = 0;
  virtual void set_viewer_count(std::string_view endpoint, std::uint32_t count) = 0;
  virtual void set_input_backpressure(std::string_view endpoint, bool flag) = 0;

  // The owl-folder info.json target (stateless).
  static InfoPublisher& owl_files();
};

// The publication pattern: nothing for an empty endpoint.
template <class Fn>
void publish_to_owl(std::string_view endpoint, Fn&& fn) {
  if (!endpoint.empty()) fn();
}

}  // namespace qel
