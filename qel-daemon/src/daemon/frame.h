// The wire format's outer layer: the Envelope every frame carries, the Hello
// that opens every client connection, the peer roles and the hello check.
// Frames themselves (length prefix, reading and writing) are daemon/codec.h;
// the records inside payloads are daemon/records.h.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel {

// Payloads are generic JSON values whose objects keep their key order.
using Json = nlohmann::ordered_json;

inline constexpr std::uint32_t MAX_FRAME_LEN = 16'777'216;  // bytes of one frame body
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr std::uint32_t MIN_SUPPORTED_PROTOCOL_VERSION = 1;

enum class Role { Broker, Brain };

// "broker" / "brain" on the wire.
std::string_view role_wire(Role role);
// "Broker" / "Brain" in messages.
std::string_view role_display(Role role);

struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }
  bool operator==(const Hello&) const = default;
};

struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  Json payload;  // null when absent

  // Every envelope the system sends is built here: version 1, the kind, the payload.
  static Envelope make(std::string kind, Json payload = nullptr) {
    return Envelope{PROTOCOL_VERSION, std::move(kind), std::move(payload)};
  }
};

struct FrameError {
  enum class Kind { IncompatibleVersion, UnexpectedRole };
  Kind kind;
  std::uint32_t peer = 0;           // IncompatibleVersion
  std::uint32_t min_supported = 0;  // IncompatibleVersion
  Role expected = Role::Brain;      // UnexpectedRole
  Role got = Role::Brain;           // UnexpectedRole

  std::string text() const;
};

namespace frame {

// Version first, then role.
[[nodiscard]] std::expected<void, FrameError> check_hello(const Hello& hello, Role expected);

}  // namespace frame
}  // namespace qel
