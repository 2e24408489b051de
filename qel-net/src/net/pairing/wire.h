// The pairing frames on a "qel-core/pair/0" stream, as the joiner speaks
// them: a u32 big-endian body length (1..65,536) and a body that starts with
// a tag byte. Owns the eight message bodies, the roster snapshot and its
// merge, the abort codes and PairError, the error of the wire layer and of
// the ceremony. Only the joiner's side exists here: it encodes Hello, Spake1,
// Confirm and Abort and decodes all eight. Does not own the ceremony's order
// of messages (pairing/ceremony.h) or the seed holder.
//
// Bodies, by tag (lp = u32 big-endian length + bytes; integers big-endian):
//   0 Abort    code u8, value u64                                   either side
//   1 Hello    subnet lp, step u64 [, label lp, machine_id lp]      joiner
//   2 Announce value u64                                            seed holder
//   3 Spake1   msg lp                                               joiner
//   4 Spake2   msg lp, tag [32]                                     seed holder
//   5 Confirm  tag [32]                                             joiner
//   6 Done     ok u8 (0 false, anything else true)                  seed holder
//   7 Seed     seed [20], epoch u64 [, roster snapshot]             seed holder
// Roster snapshot: u32 n, n x {pubkey_hex lp, label lp, machine_id lp,
//   address lp (empty: none, else one JSON value), last_seen lp,
//   lease_epoch u64}, u32 m, m x {pubkey_hex lp, stamp lp}.
// Bytes after the last field of a body are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quic/async.h"
#include "quic/endpoint.h"
#include "store/roster.h"

namespace qel {

inline constexpr std::size_t PAIR_MAX_FRAME = 65'536;  // bytes of one body
inline constexpr std::size_t PAIR_MAX_FIELD = 65'536;  // bytes of one lp field
inline constexpr std::size_t TAG_LEN = 32;             // bytes of a confirm tag
inline constexpr std::size_t TOTP_SEED_LEN = 20;       // bytes of a subnet seed

inline constexpr std::uint8_t ABORT_BUSY = 1;
inline constexpr std::uint8_t ABORT_RATE_LIMITED = 2;  // value: seconds until a retry
inline constexpr std::uint8_t ABORT_STEP_REJECTED = 3;
inline constexpr std::uint8_t ABORT_UNKNOWN_SUBNET = 4;
inline constexpr std::uint8_t ABORT_CONFIRM_FAILED = 5;
inline constexpr std::uint8_t ABORT_CONFIRM_MISMATCH = 6;  // sent by the joiner, value 0

using Bytes = std::vector<std::uint8_t>;
using ConfirmTag = std::array<std::uint8_t, TAG_LEN>;
using TotpSeed = std::array<std::uint8_t, TOTP_SEED_LEN>;

class PairError {
 public:
  enum class Kind { Io, Protocol, RateLimited, StepRejected, UnknownSubnet, ConfirmationFailed };

  // The stream failed; the text names the step ("read len: ...").
  [[nodiscard]] static PairError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  // The peer sent something this side cannot accept.
  [[nodiscard]] static PairError protocol(std::string text) { return {Kind::Protocol, std::move(text), {}}; }
  // Abort 1 (no value) or Abort 2 (seconds after which to retry).
  [[nodiscard]] static PairError rate_limited(std::optional<std::uint64_t> retry_after_secs) {
    return {Kind::RateLimited, std::nullopt, retry_after_secs};
  }
  [[nodiscard]] static PairError step_rejected() { return {Kind::StepRejected, std::nullopt, {}}; }
  // Holds the joiner's own subnet name, never anything the peer sent.
  [[nodiscard]] static PairError unknown_subnet(std::string subnet) {
    return {Kind::UnknownSubnet, std::move(subnet), {}};
  }
  // The text, when present, is the SPAKE2 error; absent when a tag did not hold.
  [[nodiscard]] static PairError confirmation_failed(std::optional<std::string> spake_error = std::nullopt) {
    return {Kind::ConfirmationFailed, std::move(spake_error), {}};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Io and Protocol: the message; UnknownSubnet: the subnet name;
  // ConfirmationFailed: the SPAKE2 error if any; otherwise absent.
  [[nodiscard]] const std::optional<std::string>& text() const { return text_; }
  // RateLimited only.
  [[nodiscard]] std::optional<std::uint64_t> retry_after_secs() const { return secs_; }
  // For diagnostics and test output: the kind and what it holds.
  [[nodiscard]] std::string describe() const;

  bool operator==(const PairError&) const = default;

 private:
  PairError(Kind k, std::optional<std::string> t, std::optional<std::uint64_t> s)
      : kind_(k), text_(std::move(t)), secs_(s) {}
  Kind kind_;
  std::optional<std::string> text_;
  std::optional<std::uint64_t> secs_;
};

std::ostream& operator<<(std::ostream& os, const PairError& e);

template <class T>
using PairResult = std::expected<T, PairError>;

// The introduction that may end a Hello.
struct Intro {
  std::string label;       // the joiner's machine name
  std::string machine_id;  // the joiner's machine id
  bool operator==(const Intro&) const = default;
};

struct SnapshotTombstone {
  std::string pubkey_hex;
  std::string stamp;
  bool operator==(const SnapshotTombstone&) const = default;
};

// The seed holder's roster for the subnet; entries carry an empty `subnet`
// until they are merged.
struct RosterSnapshot {
  std::vector<RosterEntry> entries;
  std::vector<SnapshotTombstone> tombstones;
  bool operator==(const RosterSnapshot&) const = default;
};

// One decoded pairing message. The alternatives are in declaration order,
// which is not the order of the wire tags.
struct PairMsg {
  struct Hello {
    std::string subnet;
    std::uint64_t step = 0;
    std::optional<Intro> intro;
    bool operator==(const Hello&) const = default;
  };
  struct Announce {
    std::uint64_t value = 0;
    bool operator==(const Announce&) const = default;
  };
  struct Spake1 {
    Bytes msg;
    bool operator==(const Spake1&) const = default;
  };
  struct Spake2 {
    Bytes msg;
    ConfirmTag tag{};
    bool operator==(const Spake2&) const = default;
  };
  struct Confirm {
    ConfirmTag tag{};
    bool operator==(const Confirm&) const = default;
  };
  struct Done {
    bool ok = false;
    bool operator==(const Done&) const = default;
  };
  struct Seed {
    TotpSeed seed{};
    std::uint64_t epoch = 0;
    RosterSnapshot roster;
    bool operator==(const Seed&) const = default;
  };
  struct Abort {
    std::uint8_t code = 0;
    std::uint64_t value = 0;
    bool operator==(const Abort&) const = default;
  };

  std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort> v;

  // "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort".
  [[nodiscard]] std::string_view kind_name() const;
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const PairMsg&) const = default;
};

// A cursor over one body. Every step fails with Protocol "frame truncated"
// when fewer bytes remain than it needs.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] PairResult<std::uint8_t> u8();
  [[nodiscard]] PairResult<std::uint32_t> u32();
  [[nodiscard]] PairResult<std::uint64_t> u64();
  [[nodiscard]] PairResult<ConfirmTag> tag();
  [[nodiscard]] PairResult<std::span<const std::uint8_t>> take(std::size_t n);
  // A length above PAIR_MAX_FIELD is "field length out of range", tested
  // before its bytes are looked for.
  [[nodiscard]] PairResult<std::span<const std::uint8_t>> lp_bytes();
  // An lp field holding UTF-8; otherwise "{label} not utf-8".
  [[nodiscard]] PairResult<std::string> lp_text(std::string_view label);
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

namespace wire {

// One body, tag byte first. Pure; the fuzz target drives it.
[[nodiscard]] PairResult<PairMsg> decode_msg(std::span<const std::uint8_t> body);

// The joiner's four encoders: body bytes, tag byte first. lp lengths are
// the fields' byte lengths (the joiner's fields are far below the limit).
[[nodiscard]] Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro);
[[nodiscard]] Bytes encode_spake1(std::span<const std::uint8_t> msg);
[[nodiscard]] Bytes encode_confirm(const ConfirmTag& tag);
[[nodiscard]] Bytes encode_abort(std::uint8_t code, std::uint64_t value);

// Reads one frame and decodes it. A length out of range is refused before
// any byte of the body is read.
[[nodiscard]] quic::Task<PairResult<PairMsg>> read_msg(quic::RecvStream& recv);
// Writes the length and the body; does not finish the send side.
[[nodiscard]] quic::Task<PairResult<void>> write_msg(quic::SendStream& send, std::span<const std::uint8_t> body);
// Writes an Abort and finishes the send side (a failure to finish is
// ignored). A failed write is returned and the stream is then not finished.
[[nodiscard]] quic::Task<PairResult<void>> send_abort(quic::SendStream& send, std::uint8_t code, std::uint64_t value);

// The error a received Abort stands for; `own_subnet` is the joiner's name.
[[nodiscard]] PairError abort_to_error(std::uint8_t code, std::uint64_t value, std::string_view own_subnet);
// Protocol "expected {wanted}, got {kind of got}".
[[nodiscard]] PairError unexpected(std::string_view wanted, const PairMsg& got);

// Applies a received snapshot to the in-memory roster: each entry (with its
// subnet set) through upsert, then each tombstone. Saves nothing.
void merge_roster_snapshot(RosterStore& store, std::string_view subnet, const RosterSnapshot& snapshot);

}  // namespace wire
}  // namespace qel
