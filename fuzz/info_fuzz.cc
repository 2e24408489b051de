// An owl's info.json, which other processes write too. Contract: parse
// never throws; an accepted record is also what the generic record reader
// makes of the text; it serializes compactly, and the text parses back
// equal and serializes to the same bytes.
#include "fuzz.h"
#include "store/info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qel::fuzz::as_text(data, size);
  try {
    const auto rec = qel::info::parse(text);
    if (!rec) return 0;
    ++qel::fuzz::accepted();
    const auto generic = qel::json_record::from_text<qel::info::InfoJson>(text);
    FUZZ_CHECK(generic.has_value() && *generic == *rec);
    const auto out = qel::info::serialize(*rec);
    FUZZ_CHECK(out.has_value());
    const auto back = qel::info::parse(*out);
    FUZZ_CHECK(back.has_value() && *back == *rec);
    const auto out2 = qel::info::serialize(*back);
    FUZZ_CHECK(out2.has_value() && *out2 == *out);
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
