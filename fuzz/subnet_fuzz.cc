// subnet.json as a hand-edited or damaged file may hold it.
#include "fuzz.h"
#include "store/subnet.h"
#include "store_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::check_store<qel::SubnetStore>(
      qel::fuzz::as_text(data, size), "subnet.json",
      [](const std::filesystem::path& p) { return qel::SubnetStore::load_from(p); },
      [](const qel::SubnetStore& s, const std::filesystem::path& p) { return s.save_to(p).has_value(); });
  return 0;
}
