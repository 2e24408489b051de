#include "quic/addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "quic/endpoint.h"
#include "quic/lookup.h"
#include "quic/testing/plain_writer.h"

namespace qel::quic {
namespace {

const std::string kHex = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

TEST(EndpointAddrJson, RoundTripKeepsIdAndEveryTransportAddress) {
  auto text = R"({"id":")" + kHex +
              R"(","addrs":[{"Ip":"127.0.0.1:4433"},{"Ip":"[::1]:4434"},{"Relay":"https://relay.example/"},)"
              R"({"Custom":{"kind":7,"data":[1,2]}}],"extra":true})";
  auto parsed = endpoint_addr_from_json(nlohmann::ordered_json::parse(text));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->id.to_hex(), kHex);
  ASSERT_EQ(parsed->addrs.size(), 4u);
  EXPECT_EQ(parsed->addrs[1], TransportAddr(IpAddr{"[::1]:4434"}));
  EXPECT_EQ(parsed->addrs[2], TransportAddr(RelayAddr{"https://relay.example/"}));
  // Written back: the same id and addresses, the unknown key dropped.
  auto written = to_json(*parsed).dump();
  EXPECT_EQ(written, R"({"id":")" + kHex +
                         R"(","addrs":[{"Ip":"127.0.0.1:4433"},{"Ip":"[::1]:4434"},{"Relay":"https://relay.example/"},)"
                         R"({"Custom":{"kind":7,"data":[1,2]}}]})");
  auto again = endpoint_addr_from_json(nlohmann::ordered_json::parse(written));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *parsed);
}

TEST(EndpointAddrJson, RefusesMalformedRecords) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"([])", "endpoint address must be an object"},
      {R"({"addrs":[]})", "missing field `id`"},
      {R"({"id":"zz","addrs":[]})", "field `id` must be 64 hex digits"},
      {R"({"id":")" + kHex + R"("})", "missing field `addrs`"},
      {R"({"id":")" + kHex + R"(","addrs":[{"Ip":1}]})", "transport address `Ip` must be a string"},
      {R"({"id":")" + kHex + R"(","addrs":[{"Ip":"a","Relay":"b"}]})",
       "transport address must be an object with one key"},
      {R"({"id":")" + kHex + R"(","addrs":[{"Carrier":"x"}]})", "unknown transport address kind `Carrier`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = endpoint_addr_from_json(nlohmann::ordered_json::parse(c.json));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(EndpointId, HexIsLowercaseAndStrictInLength) {
  auto id = EndpointId::from_hex(kHex);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_hex(), kHex);
  std::string upper = kHex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(EndpointId::from_hex(upper), id);
  EXPECT_FALSE(EndpointId::from_hex(kHex.substr(1)));
  EXPECT_FALSE(EndpointId::from_hex(kHex + "0"));
  EXPECT_FALSE(EndpointId::from_hex("g" + kHex.substr(1)));
}

// A distinct id for each n.
EndpointId id_of(std::uint32_t n) {
  EndpointId id;
  std::memcpy(id.bytes.data(), &n, sizeof n);
  return id;
}

TransportAddr at(std::uint32_t port) { return IpAddr{"10.0.0.1:" + std::to_string(port)}; }

// A connection that taught the book and has closed.
void learn_closed(AddressBook& book, const EndpointId& id, const TransportAddr& addr) {
  book.learn(id, addr);
  book.unpin(id, addr);
}

TEST(AddressBook, LearnedAddressComesFirstWithoutDuplicates) {
  AddressBook book({ADDRESS_BOOK_MAX_KEYS, ADDRESS_BOOK_MAX_ADDRS_PER_KEY});
  auto id = *EndpointId::from_hex(kHex);
  book.add(EndpointAddr{id, {IpAddr{"127.0.0.1:1"}, IpAddr{"127.0.0.1:2"}}});
  book.learn(id, IpAddr{"127.0.0.1:2"});
  EXPECT_EQ(book.resolve(id), (std::vector<TransportAddr>{IpAddr{"127.0.0.1:2"}, IpAddr{"127.0.0.1:1"}}));
  EXPECT_TRUE(book.resolve(EndpointId{}).empty());
}

// Keys cost a peer nothing: fresh ids, and one id from ever new ports, must
// not grow the book past its bounds, nor push out what the owner gave or
// what an open connection holds.
TEST(AddressBook, StaysBoundedUnderChurnAndKeepsTheNewestTheGivenAndTheLive) {
  AddressBook book({ADDRESS_BOOK_MAX_KEYS, ADDRESS_BOOK_MAX_ADDRS_PER_KEY});
  const auto given = id_of(0), repeated = id_of(1), live = id_of(2);
  book.add(EndpointAddr{given, {at(1)}});
  learn_closed(book, given, at(1));
  learn_closed(book, given, at(2));
  book.learn(live, at(3));  // its connection stays open
  constexpr std::uint32_t kRounds = 6000;
  for (std::uint32_t i = 0; i < kRounds; ++i) {
    learn_closed(book, id_of(100 + i), at(4));
    learn_closed(book, repeated, at(10'000 + i));
  }

  // The repeated and the live id fill the rest of the bound.
  const std::uint32_t kept = ADDRESS_BOOK_MAX_KEYS - 2;
  for (std::uint32_t i = 0; i < kRounds; ++i) {
    if (book.resolve(id_of(100 + i)).empty() != (i < kRounds - kept)) {
      ADD_FAILURE() << "fresh id " << i << (i < kRounds - kept ? " kept" : " forgotten");
      break;
    }
  }
  std::vector<TransportAddr> newest;
  for (std::uint32_t i = 1; i <= ADDRESS_BOOK_MAX_ADDRS_PER_KEY; ++i) newest.push_back(at(10'000 + kRounds - i));
  EXPECT_EQ(book.resolve(repeated), newest);
  EXPECT_EQ(book.resolve(given), std::vector<TransportAddr>{at(1)});
  EXPECT_EQ(book.resolve(live), std::vector<TransportAddr>{at(3)});

  // Released, the live id is the one seen most recently: it stays, and the
  // oldest fresh id kept goes.
  book.unpin(live, at(3));
  learn_closed(book, id_of(100 + kRounds), at(4));
  EXPECT_EQ(book.resolve(live), std::vector<TransportAddr>{at(3)});
  EXPECT_TRUE(book.resolve(id_of(100 + kRounds - kept)).empty());
  EXPECT_FALSE(book.resolve(id_of(100 + kRounds - kept + 1)).empty());
}

bool has(const std::vector<TransportAddr>& addrs, const TransportAddr& addr) {
  return std::find(addrs.begin(), addrs.end(), addr) != addrs.end();
}

// A peer learned first whose connection stayed open while thousands of
// one-shot keys came and went was seen again when it closed: it outlives
// every one of them, whether they came as other ids or as other addresses
// of its id, and goes only once the bound has filled with newer ones.
TEST(AddressBook, AgeCountsFromTheCloseSoALongConnectionOutlivesOneShotKeys) {
  struct Case {
    const char* name;
    std::uint32_t beside;  // what the bound keeps next to the held address
    void (*press)(AddressBook&, const EndpointId& id, std::uint32_t round);
    bool (*kept)(AddressBook&, const EndpointId& id, std::uint32_t round);
  };
  const Case cases[] = {
      {"other ids", ADDRESS_BOOK_MAX_KEYS - 1,
       [](AddressBook& b, const EndpointId&, std::uint32_t n) { learn_closed(b, id_of(100 + n), at(1)); },
       [](AddressBook& b, const EndpointId&, std::uint32_t n) { return !b.resolve(id_of(100 + n)).empty(); }},
      {"other addresses of its id", ADDRESS_BOOK_MAX_ADDRS_PER_KEY - 1,
       [](AddressBook& b, const EndpointId& id, std::uint32_t n) { learn_closed(b, id, at(100 + n)); },
       [](AddressBook& b, const EndpointId& id, std::uint32_t n) { return has(b.resolve(id), at(100 + n)); }},
  };
  constexpr std::uint32_t kOneShot = 6000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressBook book({ADDRESS_BOOK_MAX_KEYS, ADDRESS_BOOK_MAX_ADDRS_PER_KEY});
    const auto id = id_of(1);
    const auto held = at(2);
    book.learn(id, held);
    std::uint32_t round = 0;
    for (; round < kOneShot; ++round) c.press(book, id, round);
    book.unpin(id, held);

    for (; round < kOneShot + c.beside; ++round) c.press(book, id, round);
    EXPECT_TRUE(has(book.resolve(id), held));
    for (std::uint32_t n = 0; n < round; ++n) {
      if (c.kept(book, id, n) != (n >= kOneShot)) {
        ADD_FAILURE() << "one-shot key " << n << (n >= kOneShot ? " forgotten" : " kept");
        break;
      }
    }

    // Now it is the one seen least recently, and the next one pushes it out.
    c.press(book, id, round);
    EXPECT_FALSE(has(book.resolve(id), held));
    EXPECT_TRUE(c.kept(book, id, kOneShot));
  }
}

// Two connections share one (id, address): it stays while either is open,
// whether the pressure comes from other ids or other addresses of its id.
TEST(AddressBook, PinnedAddressStaysUntilItsLastPinGoes) {
  struct Case {
    const char* name;
    void (*press)(AddressBook&, const EndpointId& id, std::uint32_t round);
  };
  const Case cases[] = {
      {"other ids", [](AddressBook& b, const EndpointId&, std::uint32_t n) { learn_closed(b, id_of(100 + n), at(1)); }},
      {"other addresses of its id",
       [](AddressBook& b, const EndpointId& id, std::uint32_t n) { learn_closed(b, id, at(100 + n)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressBook book({2, 2});
    const auto id = id_of(1);
    const auto held = at(2);
    book.learn(id, held);
    book.learn(id, held);
    std::uint32_t round = 0;
    auto press = [&] {
      for (int i = 0; i < 10; ++i) c.press(book, id, round++);
    };
    auto holds = [&] {
      auto got = book.resolve(id);
      return std::find(got.begin(), got.end(), held) != got.end();
    };
    press();
    EXPECT_TRUE(holds());
    book.unpin(id, held);
    press();
    EXPECT_TRUE(holds());
    book.unpin(id, held);
    press();
    EXPECT_FALSE(holds());
  }
}

TEST(AddressBookDeathTest, UnpinWithoutAPinIsFatal) {
  AddressBook book({2, 2});
  learn_closed(book, id_of(1), at(1));
  EXPECT_DEATH(book.unpin(id_of(1), at(1)), "address book: unpin of an address that holds no pin");
}

TEST(EndpointDirectory, PublishesReadsBackAndRemoves) {
  auto dir = std::filesystem::temp_directory_path() / ("qel-quic-dir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  EndpointDirectory d(testing::plain_directory(dir / "endpoints"));
  auto id = *EndpointId::from_hex(kHex);
  ASSERT_TRUE(d.publish(EndpointAddr{id, {IpAddr{"127.0.0.1:9"}}}).has_value());
  EXPECT_EQ(d.resolve(id), (std::vector<TransportAddr>{IpAddr{"127.0.0.1:9"}}));
  EXPECT_EQ(std::filesystem::status(dir / "endpoints").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // A file under the wrong name, or torn, gives no candidates.
  std::filesystem::copy_file(d.file_of(id), d.file_of(EndpointId{}));
  EXPECT_TRUE(d.resolve(EndpointId{}).empty());
  { std::ofstream(d.file_of(id)) << R"({"id":")"; }
  EXPECT_TRUE(d.resolve(id).empty());
  d.remove(id);
  EXPECT_FALSE(std::filesystem::exists(d.file_of(id)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::quic
