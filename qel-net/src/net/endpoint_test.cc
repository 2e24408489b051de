/*
 * Tests NetError's texts, the id and key helpers, mesh connecting with remote addresses, and the
 * same-host directory. The fixture binds real endpoints on its own runtime. Each network test runs
 * one coroutine through rt_.block_on, which receives the endpoints by value. The directory test
 * points QEL_HOME at the fixture's scratch folder so that the no-argument forms resolve inside it.
 */
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include "store/testing/scratch.h"

namespace qel {
namespace {

using quic::Task;

// Checks both prefixes, and that to_io_error keeps the same text under ErrorKind::Other.
TEST(NetError, DisplaysItsTwoTexts) {
  EXPECT_EQ(NetError::bind("address in use").text(), "endpoint bind failed: address in use");
  EXPECT_EQ(NetError::connect("timed out").text(), "connect failed: timed out");
  EXPECT_EQ(NetError::connect("x").to_io_error(), IoError(ErrorKind::Other, "connect failed: x"));
}

class EndpointHelpers : public ::testing::Test {
 protected:
  // Each call generates a fresh secret, so every endpoint gets its own id. alpns lists what the
  // endpoint accepts; an empty list gives an endpoint that only dials. When directory is set, the
  // endpoint publishes its address in that folder.
  quic::Endpoint bind(std::vector<std::string> alpns, std::optional<quic::DirectoryConfig> directory = {}) {
    quic::EndpointConfig cfg;
    cfg.secret = quic::generate_secret();
    cfg.alpns = std::move(alpns);
    cfg.directory = std::move(directory);
    auto ep = quic::Endpoint::bind(rt_.executor(), cfg);
    EXPECT_TRUE(ep.has_value());
    return *ep;
  }
  // Declared before the runtime so it outlives the runtime's thread, which
  // withdraws endpoints from the folder as they close.
  testing::ScratchDir home_;
  quic::Runtime rt_;
};

// The id must come out as 64 lowercase hex digits whose bytes equal the endpoint id, and a cloned
// handle must report the same id.
TEST_F(EndpointHelpers, IdHexIsTheHexOfThePublicKey) {
  auto ep = bind({});
  auto hex = endpoint::id_hex(ep);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex, identity::public_key_hex(endpoint::public_key(ep)));
  EXPECT_EQ(identity::public_key_bytes(endpoint::public_key(ep)), ep.id().bytes);
  auto clone = endpoint::clone_handle(ep);
  EXPECT_EQ(endpoint::id_hex(clone), hex);
  EXPECT_EQ(endpoint::local_addr(ep), ep.addr());
}

TEST_F(EndpointHelpers, MeshConnectGivesTheRemoteAddressAndFailuresSayConnectFailed) {
  EXPECT_EQ(endpoint::MESH_ALPN, "qel-core/net/0");
  auto server = bind({std::string(endpoint::MESH_ALPN)});
  auto client = bind({});
  // The steps run in this order: dial with the mesh ALPN, accept that same connection on the
  // server, dial again with an ALPN the server does not offer, then close the first connection.
  auto texts = rt_.block_on([](quic::Endpoint s, quic::Endpoint c) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await endpoint::connect_net(c, s.addr());
    out.push_back(conn ? (endpoint::remote_addr(*conn) == s.addr() ? "same" : "differs") : conn.error().text());
    // Accepting the connection dialed above lets the server side check that the remote id it sees
    // is the client's.
    auto in = co_await s.accept(std::string(endpoint::MESH_ALPN));
    out.push_back(in ? (endpoint::remote_addr(*in).id == c.id() ? "client" : "other") : in.error().text);
    std::string pair = "qel-core/pair/0";
    std::vector<std::uint8_t> alpn(pair.begin(), pair.end());
    // The server was bound with MESH_ALPN only, so offering the pair ALPN must fail. Only the
    // "connect failed: " prefix is checked, because the rest is the library's wording.
    auto refused = co_await endpoint::connect(c, s.addr(), alpn);
    out.push_back(refused ? "connected" : refused.error().text());
    if (conn) {
      conn->close(0, "done");
      // Waiting for closed() before reading the paths ensures that every path is already marked
      // closed.
      co_await conn->closed();
      out.push_back(std::to_string(endpoint::remote_addr(*conn).addrs.size()));
    }
    co_return out;
  }(server, client));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "same");
  EXPECT_EQ(texts[1], "client");
  EXPECT_EQ(texts[2].rfind("connect failed: ", 0), 0u) << texts[2];
  EXPECT_EQ(texts[3], "0");  // closed paths are left out
}

TEST_F(EndpointHelpers, SameHostDirectoryLivesInTheDataFolderAndFindsPeersById) {
  // Setting QEL_HOME to the scratch folder is what makes endpoints_dir() and same_host_directory()
  // without arguments land inside it, as the next checks show.
  const auto& home = home_;
  testing::EnvGuard env;
  env.set("QEL_HOME", home.path().string());
  auto dir = home.path() / "endpoints";
  EXPECT_EQ(endpoint::endpoints_dir(), dir);
  EXPECT_EQ(endpoint::endpoints_dir(home.path() / "other"), home.path() / "other" / "endpoints");
  EXPECT_EQ(endpoint::same_host_directory().dir, dir);

  // The server finds the folder through the environment and the client through an explicit path;
  // both resolve to the same folder. The server's address file is named after its id in hex.
  auto server = bind({"qel-core/pair/0"}, endpoint::same_host_directory());
  auto client = bind({}, endpoint::same_host_directory(home.path()));
  auto file = dir / (endpoint::id_hex(server) + ".json");
  ASSERT_TRUE(std::filesystem::exists(file));
  // The published file must be readable and writable by its owner only, with no leftover
  // ".json.tmp" beside it.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(dir / (endpoint::id_hex(server) + ".json.tmp")));
  EXPECT_EQ(nlohmann::ordered_json::parse(testing::read_all(file)), quic::to_json(server.addr()));

  auto texts = rt_.block_on([](quic::Endpoint s, quic::Endpoint c) -> Task<std::vector<std::string>> {
    std::string pair = "qel-core/pair/0";
    std::vector<std::uint8_t> alpn(pair.begin(), pair.end());
    // The address carries the id and no transport addresses, so the dial can succeed only if the
    // server's address is found in the shared folder.
    auto conn = co_await endpoint::connect(c, quic::EndpointAddr{s.id(), {}}, alpn);  // the id alone
    co_return std::vector<std::string>{conn ? endpoint::id_hex(s) : conn.error().text()};
  }(server, client));
  EXPECT_EQ(texts, std::vector<std::string>{endpoint::id_hex(server)});
}

}  // namespace
}  // namespace qel
