// Finding transport addresses for an endpoint id alone. Lookups only yield
// candidates: a connect still requires the peer to prove the id's key, so a
// stale or forged entry can fail a connect but never impersonate a peer.
// Owns: the address book and the same-host directory. Does not own: dialling.
//
// Directory format: one file "<id-hex>.json" per bound endpoint holding its
// endpoint address JSON (quic/addr.h), replaced whole by the writer the
// network layer hands in (the store's atomic write) and removed when the
// endpoint closes. A torn or unreadable file reads as no
// candidates; a file left by a crashed process only yields a failed connect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "proto/error.h"
#include "quic/addr.h"

namespace qel::quic {

class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // Candidate transport addresses for the id, best first; empty when unknown.
  [[nodiscard]] virtual std::vector<TransportAddr> resolve(const EndpointId& id) = 0;
  // The observed address of an authenticated connection to or from `id`.
  virtual void learn(const EndpointId& id, const TransportAddr& addr) { (void)id, (void)addr; }
};

// How much an AddressBook keeps of what it learns (the endpoint's bounds
// are in quic/endpoint.h).
struct AddressBookLimits {
  std::size_t max_keys = 0;           // ids with learned addresses
  std::size_t max_addrs_per_key = 0;  // learned addresses of one id
};

// In memory, seeded by add() and taught by every authenticated connection.
// What add() puts in stays as long as the book. A learned (id, address) is
// pinned while a connection that taught it is open: learn() pins it and
// unpin() releases one pin, counted since connections may share one. Both
// count as seeing it: a peer whose long connection just closed is newer
// than every key learned while it was open. An entry without pins may go:
// past max_addrs_per_key addresses of an id its address seen least
// recently goes, past max_keys ids the id seen least recently loses every
// learned address. Pinned entries never go, so the book exceeds its limits
// only by entries of open connections, whose number the endpoint and its
// owner bound; an add()ed address never goes, learned or not.
// Safe from any thread; learn and unpin cost O(log ids) plus the id's
// learned addresses.
class AddressBook final : public AddressLookup {
 public:
  explicit AddressBook(AddressBookLimits limits) : limits_(limits) {}

  void add(const EndpointAddr& addr);
  // The learned addresses, most recently seen first, then the added ones;
  // no duplicates.
  std::vector<TransportAddr> resolve(const EndpointId& id) override;
  // Learned again, the address moves to the front and gains a pin.
  void learn(const EndpointId& id, const TransportAddr& addr) override;
  // Once per learn(), when its connection has closed; one more is fatal.
  // The address moves to the front, its id becomes the most recently seen.
  void unpin(const EndpointId& id, const TransportAddr& addr);

 private:
  struct Learned {
    TransportAddr addr;
    std::size_t pins = 0;  // open connections that taught it
  };
  struct Entry {
    std::vector<TransportAddr> added;  // in the order given
    std::vector<Learned> learned;      // most recently seen first
    std::size_t pinned = 0;            // entries of `learned` with pins
    std::uint64_t seen_at = 0;         // stamp of its latest learn or unpin
  };
  using Book = std::map<EndpointId, Entry>;
  void unlist(const Entry& e);
  void settle(Book::iterator it);

  const AddressBookLimits limits_;
  // mu_ guards everything below; never held while anything else is locked.
  // An entry with learned addresses counts in learned_keys_ and, without
  // pins, is in idle_ under its seen_at; unlist() takes it out of both
  // before it changes, settle() puts it back.
  std::mutex mu_;
  Book book_;
  std::map<std::uint64_t, EndpointId> idle_;  // the ids that may go, least recently seen first
  std::size_t learned_keys_ = 0;              // ids
  std::uint64_t sightings_ = 0;               // stamps the learns and unpins in order
};

// Replaces a file whole: readers see the old contents or the new, never a
// mix. Creates no folders.
using FileWriter = std::function<IoResult<void>(const std::filesystem::path& target, std::string_view contents)>;

// Where this host's endpoints publish themselves, and how their files are written.
struct DirectoryConfig {
  std::filesystem::path dir;
  FileWriter write;
};

// Endpoints of this host, one file each under `dir` (format above).
class EndpointDirectory final : public AddressLookup {
 public:
  // A config without a writer is a programming error (fatal).
  explicit EndpointDirectory(DirectoryConfig config);

  [[nodiscard]] const std::filesystem::path& dir() const { return config_.dir; }
  [[nodiscard]] std::filesystem::path file_of(const EndpointId& id) const;
  // Creates the folder (0700) when missing and replaces the id's file whole.
  [[nodiscard]] IoResult<void> publish(const EndpointAddr& addr);
  void remove(const EndpointId& id);
  std::vector<TransportAddr> resolve(const EndpointId& id) override;

 private:
  DirectoryConfig config_;
};

}  // namespace qel::quic
