#include "quic/lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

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

std::filesystem::path EndpointDirectory::file_of(const EndpointId& id) const {
  return dir_ / (id.to_hex() + ".json");
}

namespace {

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so a reader sees the old file or the new one, never a torn one.
IoResult<void> replace_file(const std::filesystem::path& path, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  auto tmp = path;
  tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, tmp.string()));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(IoError::from_errno(err, tmp.string()));
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err, path.string()));
  }
  return {};
}

}  // namespace

IoResult<void> EndpointDirectory::publish(const EndpointAddr& addr) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(IoError(ErrorKind::Other, fmt::format("{}: {}", dir_.string(), ec.message())));
  ::chmod(dir_.c_str(), 0700);
  return replace_file(file_of(addr.id), to_json(addr).dump());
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
