/*
 * Maps peer roles to their wire and display names, renders hello-check failures as text, and
 * checks a peer's Hello against the minimum version and the expected role.
 */
#include "daemon/frame.h"

#include <fmt/format.h>

namespace qel {

std::string_view role_wire(Role role) { return role == Role::Broker ? "broker" : "brain"; }

std::string_view role_display(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

// Each case reads only the fields its kind sets; the other fields keep their defaults.
std::string FrameError::text() const {
  switch (kind) {
    case Kind::IncompatibleVersion:
      return fmt::format("peer protocol version {} below minimum supported {}", peer, min_supported);
    case Kind::UnexpectedRole:
      return fmt::format("expected peer role {}, got {}", role_display(expected), role_display(got));
  }
  // Reached only for a kind value outside the enum, and yields an empty string.
  return {};
}

namespace frame {

std::expected<void, FrameError> check_hello(const Hello& hello, Role expected) {
  // Only a lower bound is checked, so versions above PROTOCOL_VERSION pass. For example, peer 0
  // against minimum 1 fails.
  if (hello.protocol_version < MIN_SUPPORTED_PROTOCOL_VERSION) {
    return std::unexpected(FrameError{.kind = FrameError::Kind::IncompatibleVersion,
                                      .peer = hello.protocol_version,
                                      .min_supported = MIN_SUPPORTED_PROTOCOL_VERSION});
  }
  // A Hello with both a low version and the wrong role reports only the version.
  if (hello.role != expected) {
    return std::unexpected(FrameError{
        .kind = FrameError::Kind::UnexpectedRole, .expected = expected, .got = hello.role});
  }
  return {};
}

}  // namespace frame
}  // namespace qel
