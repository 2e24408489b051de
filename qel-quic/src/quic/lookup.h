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

// In memory, seeded by add() and taught by every authenticated connection.
// Safe from any thread.
class AddressBook final : public AddressLookup {
 public:
  void add(const EndpointAddr& addr);
  std::vector<TransportAddr> resolve(const EndpointId& id) override;
  // The learned address goes first; duplicates are dropped.
  void learn(const EndpointId& id, const TransportAddr& addr) override;

 private:
  std::mutex mu_;  // guards book_; never held while anything else is locked
  std::map<EndpointId, std::vector<TransportAddr>> book_;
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
