// Endpoint address JSON, as peers send it and peer-addrs.json keeps it (the
// input is its text, nesting bounded as the frame decoder bounds it).
// Contract: reading never throws; a refusal has a text; an accepted address
// writes JSON that reads back equal and writes the same JSON again, with the
// id in lowercase hex and every transport address kept in order. The id's
// hex reader on the raw input takes exactly 64 hex digits.
#include <cctype>
#include <string>

#include "fuzz.h"
#include "quic/addr.h"

namespace {

using Json = nlohmann::ordered_json;
namespace quic = qel::quic;

constexpr int kMaxDepth = 128;
struct TooDeep {};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool all_hex(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qel::fuzz::as_text(data, size);
  try {
    const auto id = quic::EndpointId::from_hex(text);
    FUZZ_CHECK(id.has_value() == (text.size() == 64 && all_hex(text)));
    if (id) FUZZ_CHECK(id->to_hex() == lower(std::string(text)));

    Json j;
    try {
      j = Json::parse(text.begin(), text.end(), [](int depth, Json::parse_event_t ev, Json&) {
        if ((ev == Json::parse_event_t::object_start || ev == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
          throw TooDeep{};
        }
        return true;
      });
    } catch (const Json::exception&) {
      return 0;
    } catch (const TooDeep&) {
      return 0;
    }

    if (auto t = quic::transport_addr_from_json(j)) {
      const Json w = quic::to_json(*t);
      const auto back = quic::transport_addr_from_json(w);
      FUZZ_CHECK(back.has_value() && *back == *t);
      FUZZ_CHECK(quic::to_json(*back) == w);
    } else {
      FUZZ_CHECK(!t.error().empty());
    }

    const auto got = quic::endpoint_addr_from_json(j);
    if (!got) {
      FUZZ_CHECK(!got.error().empty());
      return 0;
    }
    ++qel::fuzz::accepted();
    const Json w = quic::to_json(*got);
    FUZZ_CHECK(w["id"] == lower(j["id"].get<std::string>()));
    FUZZ_CHECK(w["addrs"].size() == j["addrs"].size());
    const auto back = quic::endpoint_addr_from_json(w);
    FUZZ_CHECK(back.has_value() && *back == *got);
    FUZZ_CHECK(quic::to_json(*back) == w);
  } catch (...) {
    qel::fuzz::escaped();
  }
  return 0;
}
