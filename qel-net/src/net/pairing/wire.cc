/*
 * Encodes and decodes the pairing frames carried on one QUIC stream. Each frame is a 4-byte
 * big-endian length followed by a body whose first byte is a tag that picks the message kind.
 * Decoding goes through WireReader, a cursor over the body whose readers each return a PairResult.
 * PAIR_TRY passes the first error upward, so a short or malformed body becomes a protocol error
 * and never a partial message. read_msg and write_msg handle the length prefix, decode_msg
 * dispatches on the tag, and the wire helpers map Abort codes to PairErrors and merge a received
 * roster snapshot into the store.
 */
#include "net/pairing/wire.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "store/json_strict.h"
#include "store/text.h"

namespace qel {

namespace {

// These tag values are shared with the peer; any tag outside 0 to 7 decodes as an unknown frame.
constexpr std::uint8_t kTagAbort = 0;
constexpr std::uint8_t kTagHello = 1;
constexpr std::uint8_t kTagAnnounce = 2;
constexpr std::uint8_t kTagSpake1 = 3;
constexpr std::uint8_t kTagSpake2 = 4;
constexpr std::uint8_t kTagConfirm = 5;
constexpr std::uint8_t kTagDone = 6;
constexpr std::uint8_t kTagSeed = 7;

PairError truncated() { return PairError::protocol("frame truncated"); }

// Big-endian, most significant byte first: 0x01020304 goes out as 01 02 03 04.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Built by push_back: g++ 12 warns falsely (-Warray-bounds) on an insert
// into a vector made from a one-element initializer list.
Bytes start_body(std::uint8_t tag, std::size_t size_hint) {
  Bytes out;
  out.reserve(size_hint);
  out.push_back(tag);
  return out;
}

// The size is cast to 32 bits; on decoding, lp_bytes caps the length at PAIR_MAX_FIELD.
void put_lp(Bytes& out, std::span<const std::uint8_t> field) {
  put_u32(out, static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), field.begin(), field.end());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Evaluates expr once into var##_r and returns its error as this function's unexpected value,
// otherwise moves the value into var. Both names are declared, so each use in a scope needs a
// distinct var.
#define PAIR_TRY(var, expr)                                   \
  auto var##_r = (expr);                                      \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

PairResult<RosterSnapshot> decode_snapshot(WireReader& r) {
  RosterSnapshot snap;
  // The counts are not trusted for allocation: the lists grow as items are
  // read, and a count beyond the body ends in "frame truncated".
  PAIR_TRY(n, r.u32());
  for (std::uint32_t i = 0; i < n; ++i) {
    RosterEntry e;
    PAIR_TRY(pubkey, r.lp_text("roster pubkey"));
    PAIR_TRY(label, r.lp_text("roster label"));
    PAIR_TRY(machine_id, r.lp_text("roster machine_id"));
    // The address is optional: an empty field leaves e.address unset, and anything else must parse
    // as strict JSON.
    PAIR_TRY(addr, r.lp_bytes());
    if (!addr.empty()) {
      auto doc = json_strict::parse(
          std::string_view(reinterpret_cast<const char*>(addr.data()), addr.size()));
      if (!doc) return std::unexpected(PairError::protocol("roster address not json"));
      e.address = std::move(doc->value);
    }
    PAIR_TRY(last_seen, r.lp_text("roster last_seen"));
    // Fields are moved into the entry only after the whole entry has decoded; any failure returns
    // at once and discards snap.
    PAIR_TRY(lease_epoch, r.u64());
    e.pubkey_hex = std::move(pubkey);
    e.label = std::move(label);
    e.machine_id = std::move(machine_id);
    e.last_seen = std::move(last_seen);
    e.lease_epoch = lease_epoch;
    snap.entries.push_back(std::move(e));
  }
  // Tombstones follow the entries and are counted the same way, with a 32-bit count read first.
  PAIR_TRY(m, r.u32());
  for (std::uint32_t i = 0; i < m; ++i) {
    PAIR_TRY(pubkey, r.lp_text("tombstone pubkey"));
    PAIR_TRY(stamp, r.lp_text("tombstone stamp"));
    snap.tombstones.push_back(SnapshotTombstone{std::move(pubkey), std::move(stamp)});
  }
  return snap;
}

PairResult<PairMsg> decode_fields(std::uint8_t tag, WireReader& r) {
  switch (tag) {
    case kTagAbort: {
      PAIR_TRY(code, r.u8());
      PAIR_TRY(value, r.u64());
      return PairMsg{PairMsg::Abort{code, value}};
    }
    case kTagHello: {
      PAIR_TRY(subnet, r.lp_text("subnet name"));
      PAIR_TRY(step, r.u64());
      std::optional<Intro> intro;
      // An intro is present only if bytes remain after the step. When present, both of its fields
      // must decode, so a lone label ends in a truncation error.
      if (r.remaining() != 0) {
        PAIR_TRY(label, r.lp_text("intro label"));
        PAIR_TRY(machine_id, r.lp_text("intro machine id"));
        intro = Intro{std::move(label), std::move(machine_id)};
      }
      return PairMsg{PairMsg::Hello{std::move(subnet), step, std::move(intro)}};
    }
    case kTagAnnounce: {
      PAIR_TRY(value, r.u64());
      return PairMsg{PairMsg::Announce{value}};
    }
    case kTagSpake1: {
      PAIR_TRY(msg, r.lp_bytes());
      return PairMsg{PairMsg::Spake1{Bytes(msg.begin(), msg.end())}};
    }
    case kTagSpake2: {
      PAIR_TRY(msg, r.lp_bytes());
      PAIR_TRY(t, r.tag());
      return PairMsg{PairMsg::Spake2{Bytes(msg.begin(), msg.end()), t}};
    }
    case kTagConfirm: {
      PAIR_TRY(t, r.tag());
      return PairMsg{PairMsg::Confirm{t}};
    }
    case kTagDone: {
      PAIR_TRY(ok, r.u8());
      // Any non-zero byte counts as true.
      return PairMsg{PairMsg::Done{ok != 0}};
    }
    case kTagSeed: {
      // The seed has a fixed length and no prefix: exactly TOTP_SEED_LEN bytes.
      PAIR_TRY(seed_bytes, r.take(TOTP_SEED_LEN));
      PAIR_TRY(epoch, r.u64());
      PairMsg::Seed seed;
      std::copy(seed_bytes.begin(), seed_bytes.end(), seed.seed.begin());
      seed.epoch = epoch;
      // A Seed body that ends right after the epoch has no roster; any further bytes must form a
      // full snapshot.
      if (r.remaining() != 0) {
        PAIR_TRY(snap, decode_snapshot(r));
        seed.roster = std::move(snap);
      }
      return PairMsg{std::move(seed)};
    }
    default:
      return std::unexpected(PairError::protocol(fmt::format("unknown frame tag {}", tag)));
  }
}

}  // namespace

// Kinds that carry text print it after a prefix. RateLimited prints the retry seconds when known,
// so 30 gives "rate limited: retry in 30s".
std::string PairError::describe() const {
  switch (kind_) {
    case Kind::Io: return "io: " + text_.value_or("");
    case Kind::Protocol: return "protocol: " + text_.value_or("");
    case Kind::RateLimited:
      return secs_ ? fmt::format("rate limited: retry in {}s", *secs_) : std::string("rate limited: busy");
    case Kind::StepRejected: return "step rejected";
    case Kind::UnknownSubnet: return "unknown subnet: " + text_.value_or("");
    case Kind::ConfirmationFailed:
      return text_ ? "confirmation failed: " + *text_ : std::string("confirmation failed");
  }
  // Reached only for a kind value outside the listed enumerators.
  return "pairing error";
}

std::ostream& operator<<(std::ostream& os, const PairError& e) { return os << e.describe(); }

std::string_view PairMsg::kind_name() const {
  static constexpr std::array<std::string_view, 8> names = {"Hello", "Announce", "Spake1", "Spake2",
                                                            "Confirm", "Done", "Seed", "Abort"};
  // Indexed by the variant's alternative index, so the order of these names must match the order
  // of PairMsg's alternatives.
  return names[v.index()];
}

PairResult<std::span<const std::uint8_t>> WireReader::take(std::size_t n) {
  // remaining() cannot overflow, unlike pos_ + n.
  if (n > remaining()) return std::unexpected(truncated());
  // The span points into the reader's bytes, so it is valid only while the decoded body lives;
  // decoders copy out what they keep.
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

PairResult<std::uint8_t> WireReader::u8() {
  PAIR_TRY(b, take(1));
  return b[0];
}

PairResult<std::uint32_t> WireReader::u32() {
  PAIR_TRY(b, take(4));
  std::uint32_t v = 0;
  // Big-endian fold, so 00 00 01 02 gives 258.
  for (auto c : b) v = (v << 8) | c;
  return v;
}

PairResult<std::uint64_t> WireReader::u64() {
  PAIR_TRY(b, take(8));
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

PairResult<ConfirmTag> WireReader::tag() {
  PAIR_TRY(b, take(TAG_LEN));
  ConfirmTag t;
  std::copy(b.begin(), b.end(), t.begin());
  return t;
}

PairResult<std::span<const std::uint8_t>> WireReader::lp_bytes() {
  PAIR_TRY(len, u32());
  // The cap is checked before take, so a length over PAIR_MAX_FIELD is a range error, while a
  // length under the cap that runs past the body is a truncation.
  if (len > PAIR_MAX_FIELD) return std::unexpected(PairError::protocol("field length out of range"));
  return take(len);
}

PairResult<std::string> WireReader::lp_text(std::string_view label) {
  PAIR_TRY(b, lp_bytes());
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  // Text fields must be valid UTF-8, and the label names the field in the error, as in "subnet
  // name not utf-8".
  if (!text::valid_utf8(s)) return std::unexpected(PairError::protocol(fmt::format("{} not utf-8", label)));
  return s;
}

namespace wire {

// An empty body fails as truncated when the tag is read. Bytes left after the fields of Abort,
// Announce, Spake1, Spake2, Confirm or Done are not read.
PairResult<PairMsg> decode_msg(std::span<const std::uint8_t> body) {
  WireReader r(body);
  PAIR_TRY(tag, r.u8());
  return decode_fields(tag, r);
}

Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro) {
  // The size hint covers the tag, the subnet's prefix and bytes, and the step, plus two more
  // prefixes and both strings when there is an intro.
  Bytes out = start_body(kTagHello, 1 + 4 + subnet.size() + 8 + (intro ? 8 + intro->label.size() + intro->machine_id.size() : 0));
  put_lp(out, as_bytes(subnet));
  put_u64(out, step);
  if (intro) {
    put_lp(out, as_bytes(intro->label));
    put_lp(out, as_bytes(intro->machine_id));
  }
  return out;
}

Bytes encode_spake1(std::span<const std::uint8_t> msg) {
  Bytes out = start_body(kTagSpake1, 1 + 4 + msg.size());
  put_lp(out, msg);
  return out;
}

Bytes encode_confirm(const ConfirmTag& tag) {
  Bytes out = start_body(kTagConfirm, 1 + TAG_LEN);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Bytes encode_abort(std::uint8_t code, std::uint64_t value) {
  // Abort is always 10 bytes: tag, code and an 8-byte value.
  Bytes out = start_body(kTagAbort, 1 + 1 + 8);
  out.push_back(code);
  put_u64(out, value);
  return out;
}

quic::Task<PairResult<PairMsg>> read_msg(quic::RecvStream& recv) {
  std::array<std::uint8_t, 4> len_bytes{};
  if (auto r = co_await recv.read_exact(len_bytes); !r) {
    co_return std::unexpected(PairError::io("read len: " + r.error().text));
  }
  std::uint32_t len = 0;
  for (auto c : len_bytes) len = (len << 8) | c;
  // Every body holds at least its tag, so length 0 is rejected. PAIR_MAX_FRAME bounds the
  // allocation below before any body byte is read.
  if (len == 0 || len > PAIR_MAX_FRAME) {
    co_return std::unexpected(PairError::protocol(fmt::format("frame length {} out of range", len)));
  }
  Bytes body(len);
  if (auto r = co_await recv.read_exact(body); !r) {
    co_return std::unexpected(PairError::io("read body: " + r.error().text));
  }
  co_return decode_msg(body);
}

quic::Task<PairResult<void>> write_msg(quic::SendStream& send, std::span<const std::uint8_t> body) {
  // The body size is cast to 32 bits for the prefix that read_msg checks and strips.
  const auto len = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> len_bytes = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (auto r = co_await send.write_all(len_bytes); !r) {
    co_return std::unexpected(PairError::io("write len: " + r.error().text));
  }
  if (auto r = co_await send.write_all(body); !r) {
    co_return std::unexpected(PairError::io("write body: " + r.error().text));
  }
  co_return PairResult<void>{};
}

quic::Task<PairResult<void>> send_abort(quic::SendStream& send, std::uint8_t code, std::uint64_t value) {
  const Bytes body = encode_abort(code, value);
  auto written = co_await write_msg(send, body);
  // A failed write is returned unchanged and the stream is not finished.
  if (!written) co_return written;
  (void)send.finish();  // the Abort is out; a stream already ended needs nothing more
  co_return PairResult<void>{};
}

PairError abort_to_error(std::uint8_t code, std::uint64_t value, std::string_view own_subnet) {
  switch (code) {
    // BUSY carries no retry time, while RATE_LIMITED passes its value on as seconds.
    case ABORT_BUSY: return PairError::rate_limited(std::nullopt);
    case ABORT_RATE_LIMITED: return PairError::rate_limited(value);
    case ABORT_STEP_REJECTED: return PairError::step_rejected();
    // The Abort carries no subnet, so the error names the caller's own.
    case ABORT_UNKNOWN_SUBNET: return PairError::unknown_subnet(std::string(own_subnet));
    case ABORT_CONFIRM_FAILED:
    case ABORT_CONFIRM_MISMATCH: return PairError::confirmation_failed();
    default: return PairError::protocol(fmt::format("unknown abort reason {}", code));
  }
}

PairError unexpected(std::string_view wanted, const PairMsg& got) {
  return PairError::protocol(fmt::format("expected {}, got {}", wanted, got.kind_name()));
}

void merge_roster_snapshot(RosterStore& store, std::string_view subnet, const RosterSnapshot& snapshot) {
  for (RosterEntry e : snapshot.entries) {
    // Each entry is taken by value, so it can be stamped with the local subnet without touching
    // the snapshot; upsert results are ignored.
    e.subnet = std::string(subnet);
    (void)store.upsert(std::move(e));
  }
  // Tombstones are applied after all entries, under the same subnet.
  for (const auto& t : snapshot.tombstones) store.tombstone(std::string(subnet), t.pubkey_hex, t.stamp);
}

}  // namespace wire
}  // namespace qel
