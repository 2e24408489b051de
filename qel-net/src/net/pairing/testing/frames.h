// Test support: the seed holder's encoders (Announce, Spake2, Done, Seed and
// the roster snapshot) and a builder for hand-made bodies. The product only
// ever decodes these messages, so their encoders live here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/pairing/wire.h"
#include "store/json_strict.h"

namespace qel::pairing::testing {

// Appends fields in wire order.
class BodyBuilder {
 public:
  BodyBuilder& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  BodyBuilder& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  BodyBuilder& u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  BodyBuilder& raw(std::span<const std::uint8_t> b) {
    for (auto c : b) out_.push_back(c);
    return *this;
  }
  BodyBuilder& raw(std::string_view s) {
    for (char c : s) out_.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
  BodyBuilder& lp(std::span<const std::uint8_t> b) { return u32(static_cast<std::uint32_t>(b.size())).raw(b); }
  BodyBuilder& lp(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).raw(s); }
  Bytes bytes() const { return out_; }

 private:
  Bytes out_;
};

inline Bytes encode_announce(std::uint64_t value) { return BodyBuilder().u8(2).u64(value).bytes(); }

inline Bytes encode_spake2(std::span<const std::uint8_t> msg, const ConfirmTag& tag) {
  return BodyBuilder().u8(4).lp(msg).raw(tag).bytes();
}

inline Bytes encode_done(std::uint8_t ok_byte) { return BodyBuilder().u8(6).u8(ok_byte).bytes(); }

inline void append_snapshot(BodyBuilder& b, const RosterSnapshot& snap) {
  b.u32(static_cast<std::uint32_t>(snap.entries.size()));
  for (const auto& e : snap.entries) {
    b.lp(e.pubkey_hex).lp(e.label).lp(e.machine_id);
    if (e.address) b.lp(*json_strict::dump(*e.address, -1));
    else b.u32(0);
    b.lp(e.last_seen).u64(e.lease_epoch);
  }
  b.u32(static_cast<std::uint32_t>(snap.tombstones.size()));
  for (const auto& t : snap.tombstones) b.lp(t.pubkey_hex).lp(t.stamp);
}

// Without a snapshot the body ends after the epoch.
inline Bytes encode_seed(const TotpSeed& seed, std::uint64_t epoch, const std::optional<RosterSnapshot>& snap) {
  BodyBuilder b;
  b.u8(7).raw(seed).u64(epoch);
  if (snap) append_snapshot(b, *snap);
  return b.bytes();
}

}  // namespace qel::pairing::testing
