#include "quic/lookup.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/fs.h"

namespace qel::quic {

void AddressBook::add(const EndpointAddr& addr) {
  std::lock_guard lock(mu_);
  auto& list = book_[addr.id];
  for (const auto& a : addr.addrs) {
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
}

std::vector<TransportAddr> AddressBook::resolve(const EndpointId& id) {
  std::lock_guard lock(mu_);
  auto it = book_.find(id);
  return it == book_.end() ? std::vector<TransportAddr>{} : it->second;
}

void AddressBook::learn(const EndpointId& id, const TransportAddr& addr) {
  std::lock_guard lock(mu_);
  auto& list = book_[id];
  std::erase(list, addr);
  list.insert(list.begin(), addr);
}

EndpointDirectory::EndpointDirectory(DirectoryConfig config) : config_(std::move(config)) {
  if (!config_.write) fatal("endpoint directory without a file writer");
}

std::filesystem::path EndpointDirectory::file_of(const EndpointId& id) const {
  return config_.dir / (id.to_hex() + ".json");
}

IoResult<void> EndpointDirectory::publish(const EndpointAddr& addr) {
  std::error_code ec;
  std::filesystem::create_directories(dir(), ec);
  if (ec) return std::unexpected(IoError(ErrorKind::Other, fmt::format("{}: {}", dir().string(), ec.message())));
  platform::fs::restrict_to_owner(dir());
  return config_.write(file_of(addr.id), to_json(addr).dump());
}

void EndpointDirectory::remove(const EndpointId& id) {
  std::error_code ec;
  std::filesystem::remove(file_of(id), ec);
}

std::vector<TransportAddr> EndpointDirectory::resolve(const EndpointId& id) {
  std::ifstream in(file_of(id), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::ordered_json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  auto addr = endpoint_addr_from_json(j);
  if (!addr || addr->id != id) return {};
  return addr->addrs;
}

}  // namespace qel::quic
