// The two line formats between the broker and a translation program: what
// the broker writes to the program's standard input (ToBinary) and the key
// commands the program answers with on its standard output (KeyCmd). Each is
// one compact JSON object per line.
// Owns: encoding and parsing of one line. Does not own: the pipes or the pump
// (daemon/translation.h).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "proto/error.h"

namespace qel {

// Broker -> program, tagged by "type".
struct ToBinary {
  struct Init {
    std::string endpoint_id;
    std::string node;  // machine name, "" when unknown
  };
  struct Event {
    std::string envelope;  // the event text as the pump received it
  };
  struct Input {};

  std::variant<Init, Event, Input> msg;

  // The compact JSON object without a line end, e.g. {"type":"input"}.
  [[nodiscard]] IoResult<std::string> to_line() const;
};

// Program -> broker, untagged: a line is tried as each variant in this
// order and the first that fits wins; keys a variant does not name are
// ignored.
struct KeyCmd {
  struct Key {
    std::string key;
  };
  struct Text {
    std::string text;
  };
  struct Delay {
    std::uint64_t delay_ms;
  };
  struct Commit {
    bool commit;  // not looked at: any commit ends the event
  };

  std::variant<Key, Text, Delay, Commit> cmd;
};

inline constexpr std::string_view kKeyCmdMismatch = "data did not match any variant of untagged enum KeyCmd";

// One line (already trimmed); the error is the JSON reader's text, or
// kKeyCmdMismatch when the JSON fits no variant.
[[nodiscard]] std::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line);

}  // namespace qel
