// The identity epoch file's text. Contract: parse_epoch never throws, on
// any bytes; the file reading (valid UTF-8 first, else 0) agrees with an
// independent reading of the rule: Unicode white space trimmed, an optional
// "+", ASCII digits only, a value that fits u64, else 0.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz.h"
#include "store/peeraddrs.h"
#include "store/text.h"
#include "store_roundtrip.h"

namespace {

constexpr std::array<char32_t, 25> kWhite = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,
                                             0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                             0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028,
                                             0x2029, 0x202f, 0x205f, 0x3000};

bool white(char32_t c) {
  for (char32_t w : kWhite) {
    if (w == c) return true;
  }
  return false;
}

// Code points of valid UTF-8.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t cp = len == 1 ? b : b & (0x3f >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::uint64_t reference(std::string_view text) {
  if (!qel::text::valid_utf8(text)) return 0;
  std::u32string s = decode(text);
  while (!s.empty() && white(s.front())) s.erase(s.begin());
  while (!s.empty() && white(s.back())) s.pop_back();
  if (!s.empty() && s.front() == U'+') s.erase(s.begin());
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char32_t c : s) {
    if (c < U'0' || c > U'9') return 0;
    const std::uint64_t d = c - U'0';
    if (v > (UINT64_MAX - d) / 10) return 0;  // would not fit
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qel::fuzz::as_text(data, size);
  try {
    const std::uint64_t raw = qel::peeraddrs::parse_epoch(text);  // any bytes: no fault
    const std::uint64_t want = reference(text);
    if (want != 0) ++qel::fuzz::accepted();
    if (qel::text::valid_utf8(text)) FUZZ_CHECK(raw == want);

    // The file road, every 64th input.
    static unsigned calls = 0;
    if (calls++ % 64 == 0) {
      const auto path = qel::fuzz::scratch_dir() / "epoch";
      qel::fuzz::spill(path, text);
      FUZZ_CHECK(qel::peeraddrs::read_epoch_at(path).epoch() == want);
    }
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
