/*
 * Answers "which transport addresses might reach this endpoint id" from two sources: an in-memory
 * AddressBook and a same-host EndpointDirectory of JSON files. Before learn() or unpin() change an
 * entry, they call unlist() to take it out of learned_keys_ and idle_. Afterwards settle() puts it
 * back and trims whatever is past the limits. The directory writes each endpoint's address through
 * the configured writer and reads it back by id, returning no candidates for any unreadable or
 * mismatched file.
 */
#include "quic/lookup.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/fs.h"

namespace qel::quic {

void AddressBook::add(const EndpointAddr& addr) {
  std::lock_guard lock(mu_);
  auto& added = book_[addr.id].added;
  for (const auto& a : addr.addrs) {
    // The linear search keeps `added` free of duplicates and in first-given order; a repeat is
    // skipped.
    if (std::find(added.begin(), added.end(), a) == added.end()) added.push_back(a);
  }
}

std::vector<TransportAddr> AddressBook::resolve(const EndpointId& id) {
  std::lock_guard lock(mu_);
  auto it = book_.find(id);
  if (it == book_.end()) return {};
  const auto& e = it->second;
  std::vector<TransportAddr> out;
  for (const auto& l : e.learned) out.push_back(l.addr);
  // Learned addresses come first, most recent first, and added ones already learned are skipped;
  // e.g. learned {B} and added {A, B} resolve to {B, A}.
  for (const auto& a : e.added) {
    if (std::none_of(e.learned.begin(), e.learned.end(), [&](const Learned& l) { return l.addr == a; })) {
      out.push_back(a);
    }
  }
  return out;
}

void AddressBook::learn(const EndpointId& id, const TransportAddr& addr) {
  std::lock_guard lock(mu_);
  auto it = book_.try_emplace(id).first;
  auto& e = it->second;
  // Must run before pinned or seen_at change, since idle_ is keyed by the old seen_at.
  unlist(e);
  auto found = std::find_if(e.learned.begin(), e.learned.end(), [&](const Learned& l) { return l.addr == addr; });
  // A new address enters with no pins; the rotate brings it, or the existing one, to the front and
  // keeps the rest in order.
  if (found == e.learned.end()) found = e.learned.insert(found, Learned{addr, 0});
  std::rotate(e.learned.begin(), found, found + 1);
  // `pinned` counts addresses, not pins: it rises only when this address goes from 0 pins to 1.
  if (e.learned.front().pins++ == 0) ++e.pinned;
  // Stamps strictly increase, so no two idle_ keys collide.
  e.seen_at = ++sightings_;
  settle(it);
}

// The connection that held the address was with the peer until now: the
// address and its id count as seen, not as old as their first learn.
void AddressBook::unpin(const EndpointId& id, const TransportAddr& addr) {
  constexpr const char* kNoPin = "address book: unpin of an address that holds no pin";
  std::lock_guard lock(mu_);
  auto it = book_.find(id);
  if (it == book_.end()) fatal(kNoPin);
  auto& e = it->second;
  auto held = std::find_if(e.learned.begin(), e.learned.end(), [&](const Learned& l) { return l.addr == addr; });
  if (held == e.learned.end() || held->pins == 0) fatal(kNoPin);
  unlist(e);
  if (--held->pins == 0) --e.pinned;
  std::rotate(e.learned.begin(), held, held + 1);
  e.seen_at = ++sightings_;
  settle(it);
}

void AddressBook::unlist(const Entry& e) {
  if (e.learned.empty()) return;
  --learned_keys_;
  // Only entries without pins sit in idle_, and entries without learned addresses are in neither
  // count, matching settle().
  if (e.pinned == 0) idle_.erase(e.seen_at);
}

// Puts a changed entry back in the counts, then drops what is past the
// limits: the id's least recently seen addresses without pins, then the
// least recently seen ids without pins.
void AddressBook::settle(Book::iterator it) {
  auto& e = it->second;
  // Walks from the least recently seen end and erases unpinned addresses until the count fits. For
  // example, limit 2 with [A, B, C pinned] skips C and erases B, leaving [A, C].
  for (auto i = e.learned.size(); i-- > 0 && e.learned.size() > limits_.max_addrs_per_key;) {
    if (e.learned[i].pins == 0) e.learned.erase(e.learned.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (e.learned.empty()) {
    // An id with only added addresses keeps its entry but counts nowhere.
    if (e.added.empty()) book_.erase(it);
    return;
  }
  ++learned_keys_;
  if (e.pinned == 0) idle_.emplace(e.seen_at, it->first);
  // Pinned ids are not in idle_, so the loop can stop with learned_keys_ still above max_keys.
  while (learned_keys_ > limits_.max_keys && !idle_.empty()) {
    auto oldest = idle_.begin();
    auto gone = book_.find(oldest->second);
    idle_.erase(oldest);
    --learned_keys_;
    // Only learned addresses go; added ones keep the entry alive.
    gone->second.learned.clear();
    if (gone->second.added.empty()) book_.erase(gone);
  }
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
  // Applies even when the folder already existed.
  platform::fs::restrict_to_owner(dir());
  return config_.write(file_of(addr.id), to_json(addr).dump());
}

void EndpointDirectory::remove(const EndpointId& id) {
  std::error_code ec;
  // A missing file is not an error; any failure stays in ec.
  std::filesystem::remove(file_of(id), ec);
}

std::vector<TransportAddr> EndpointDirectory::resolve(const EndpointId& id) {
  std::ifstream in(file_of(id), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  // Malformed or torn text does not throw here, so a bad file cannot escape resolve() as an
  // exception.
  auto j = nlohmann::ordered_json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  auto addr = endpoint_addr_from_json(j);
  // A file whose contents name another id yields nothing, so a misnamed file gives no addresses.
  if (!addr || addr->id != id) return {};
  return addr->addrs;
}

}  // namespace qel::quic
