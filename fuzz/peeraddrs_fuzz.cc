// peer-addrs.json as a hand-edited or damaged file may hold it. Besides the
// store round trip: json_equal is reflexive on every stored value and
// agrees with itself when the arguments swap.
#include "fuzz.h"
#include "store/peeraddrs.h"
#include "store_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qel::fuzz::as_text(data, size);
  qel::fuzz::check_store<qel::PeerAddrStore>(
      text, "peer-addrs.json", [](const std::filesystem::path& p) { return qel::PeerAddrStore::load_from(p); },
      [](const qel::PeerAddrStore& s, const std::filesystem::path& p) { return s.save_to(p).has_value(); });
  try {
    if (auto store = qel::json_record::from_text<qel::PeerAddrStore>(text)) {
      const qel::json_record::Json* prev = nullptr;
      for (const auto& [key, value] : store->addrs) {
        FUZZ_CHECK(qel::json_equal(value, value));
        if (prev) FUZZ_CHECK(qel::json_equal(*prev, value) == qel::json_equal(value, *prev));
        // Storing an equal value again changes nothing.
        qel::PeerAddrStore copy = *store;
        FUZZ_CHECK(!copy.insert_if_changed(key, value));
        FUZZ_CHECK(copy == *store);
        prev = &value;
      }
    }
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
