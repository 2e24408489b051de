// Finding transport addresses for an endpoint id alone. Lookups only yield
// candidates: a connect still requires the peer to prove the id's key, so a
// stale or forged entry can fail a connect but never impersonate a peer.
// Owns: the address book and the same-host directory. Does not own: dialling.
//
// Directory format: one file "<id-hex>.json" per bound endpoint holding its
// endpoint address JSON (quic/addr.h), replaced whole (temp file + rename) and
// removed when the endpoint closes. A torn or unreadable file reads as no
// candidates; a file left by a crashed process only yields a failed connect.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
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

// Endpoints of this host, one file each under `dir` (format above).
class EndpointDirectory final : public AddressLookup {
 public:
  explicit EndpointDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {}

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] std::filesystem::path file_of(const EndpointId& id) const;
  // Creates the folder (0700) when missing and replaces the id's file whole.
  [[nodiscard]] IoResult<void> publish(const EndpointAddr& addr);
  void remove(const EndpointId& id);
  std::vector<TransportAddr> resolve(const EndpointId& id) override;

 private:
  std::filesystem::path dir_;
};

}  // namespace qel::quic
