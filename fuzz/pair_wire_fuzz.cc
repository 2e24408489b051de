// The pairing frame body decoder, as it meets every byte a seed holder (or
// anyone answering on the pairing ALPN) sends, roster snapshot included.
// Contract: never throws; a refusal is a protocol error with one of the
// decoder's texts; an accepted message of a kind the joiner writes
// re-encodes into a body that decodes to the same message; a decoded Seed
// merges into a roster without growing it beyond the snapshot.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "net/pairing/wire.h"

namespace {

bool known_refusal(std::string_view t) {
  auto starts = [&](std::string_view p) { return t.substr(0, p.size()) == p; };
  auto ends = [&](std::string_view s) { return t.size() >= s.size() && t.substr(t.size() - s.size()) == s; };
  return t == "frame truncated" || t == "field length out of range" || t == "roster address not json" ||
         starts("unknown frame tag ") || ends(" not utf-8");
}

std::optional<qel::Bytes> reencode(const qel::PairMsg& m) {
  if (const auto* h = m.get<qel::PairMsg::Hello>()) return qel::wire::encode_hello(h->subnet, h->step, h->intro);
  if (const auto* s = m.get<qel::PairMsg::Spake1>()) return qel::wire::encode_spake1(s->msg);
  if (const auto* c = m.get<qel::PairMsg::Confirm>()) return qel::wire::encode_confirm(c->tag);
  if (const auto* a = m.get<qel::PairMsg::Abort>()) return qel::wire::encode_abort(a->code, a->value);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto got = qel::wire::decode_msg({data, size});
    if (!got) {
      FUZZ_CHECK(got.error().kind() == qel::PairError::Kind::Protocol);
      FUZZ_CHECK(got.error().text().has_value() && known_refusal(*got.error().text()));
      return 0;
    }
    ++qel::fuzz::accepted();
    FUZZ_CHECK(!got->kind_name().empty());
    if (auto body = reencode(*got)) {
      const auto again = qel::wire::decode_msg(*body);
      FUZZ_CHECK(again.has_value() && *again == *got);
    }
    if (const auto* seed = got->get<qel::PairMsg::Seed>()) {
      qel::RosterStore store;
      qel::wire::merge_roster_snapshot(store, "fuzz", seed->roster);
      FUZZ_CHECK(store.members.size() <= seed->roster.entries.size());
      FUZZ_CHECK(store.tombstones.size() <= seed->roster.tombstones.size());
      for (const auto& e : store.members) FUZZ_CHECK(e.subnet == "fuzz");
    }
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
