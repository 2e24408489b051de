#include "quic/addr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(AddressBook, LearnedAddressComesFirstWithoutDuplicates) {
  AddressBook book;
  auto id = *EndpointId::from_hex(kHex);
  book.add(EndpointAddr{id, {IpAddr{"127.0.0.1:1"}, IpAddr{"127.0.0.1:2"}}});
  book.learn(id, IpAddr{"127.0.0.1:2"});
  EXPECT_EQ(book.resolve(id), (std::vector<TransportAddr>{IpAddr{"127.0.0.1:2"}, IpAddr{"127.0.0.1:1"}}));
  EXPECT_TRUE(book.resolve(EndpointId{}).empty());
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
