// Test support for the seed proof: mesh hooks that record every call and
// answer from settable tables, and a membership builder. The hooks may be
// called from the runtime thread while a test thread reads them, hence the
// one lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/seedproofx.h"
#include "store/subnet.h"

namespace qel::testing {

// Every byte of the SEED_LEN-long seed equals `fill`, so two different fills always give two
// different seeds.
inline std::vector<std::uint8_t> seed_of(std::uint8_t fill) { return std::vector<std::uint8_t>(SEED_LEN, fill); }

// A membership with no previous seed. For example, membership("a", 1, 3) is subnet "a" at epoch 3
// with a seed of all 1s.
inline SubnetMembership membership(std::string name, std::uint8_t seed_fill, std::uint64_t epoch) {
  return SubnetMembership{std::move(name), seed_of(seed_fill), std::nullopt, epoch};
}

// Like membership, but it also carries the seed before rotation and that seed's epoch as one pair,
// so both the current and the previous seed can be tested.
inline SubnetMembership rotated(std::string name, std::uint8_t seed_fill, std::uint64_t epoch,
                                std::uint8_t prev_fill, std::uint64_t prev_epoch) {
  return SubnetMembership{std::move(name), seed_of(seed_fill), std::pair{seed_of(prev_fill), prev_epoch}, epoch};
}

// The key comes first and the subnet second, which is the reverse of RosterEntry's order; the
// remaining fields are fixed values.
inline RosterEntry member(std::string subnet, std::string key_hex, std::optional<json_strict::Json> address = std::nullopt) {
  return RosterEntry{std::move(key_hex), std::move(subnet), "label", "machine", std::move(address), "2026-12-16", 1};
}

// Copies of this object, and every MeshHooks that hooks() returns, share one State through a
// shared_ptr. Calls made through any of them land in the same log, and the hooks stay usable after
// this object is gone.
class RecordingHooks {
 public:
  struct Log {
    std::vector<std::string> calls;  // "snapshot a,b", "merge ...", "policy a <hex>", "apply a <epoch>"
    std::vector<RosterBody> merged;
    std::vector<SeedRecord> applied;
  };

  // What the snapshot hook returns, whatever it is asked.
  void set_snapshot(RosterBody body) {
    std::lock_guard lock(state_->mu);
    state_->snapshot = std::move(body);
  }
  void set_policy(const std::string& subnet, SeedPolicy policy) {
    std::lock_guard lock(state_->mu);
    state_->policies[subnet] = policy;
  }

  // Each hook captures the shared state, takes its one mutex, appends a call line and then answers
  // from the tables. Calling hooks() twice gives hooks that log into the same place.
  [[nodiscard]] MeshHooks hooks() const {
    auto s = state_;
    MeshHooks h;
    h.roster_snapshot = std::make_shared<const std::function<MeshHooks::RosterSnapshot(
        const std::set<std::string>&, const json_strict::Json&)>>(
        [s](const std::set<std::string>& proven, const json_strict::Json& own_addr) {
          std::lock_guard lock(s->mu);
          // The proven subnets are joined with commas and the own address is dumped as JSON, for
          // example "snapshot a,b" followed by the address.
          s->log.calls.push_back(fmt::format("snapshot {} {}", fmt::join(proven, ","), own_addr.dump()));
          // The arguments are ignored. An empty RosterBody is returned until set_snapshot is
          // called.
          return MeshHooks::RosterSnapshot{s->snapshot.members, s->snapshot.tombstones};
        });
    h.roster_merge = std::make_shared<const std::function<void(std::vector<RosterEntry>, std::vector<Tombstone>)>>(
        [s](std::vector<RosterEntry> members, std::vector<Tombstone> tombstones) {
          std::lock_guard lock(s->mu);
          s->log.calls.push_back(fmt::format("merge {}+{}", members.size(), tombstones.size()));
          s->log.merged.push_back(RosterBody{std::move(members), std::move(tombstones)});
        });
    h.policy = std::make_shared<const std::function<SeedPolicy(const std::string&, const std::string&)>>(
        [s](const std::string& subnet, const std::string& peer_hex) {
          std::lock_guard lock(s->mu);
          s->log.calls.push_back(fmt::format("policy {} {}", subnet, peer_hex));
          auto it = s->policies.find(subnet);
          // A subnet with no policy set gets SeedPolicy::Default.
          return it == s->policies.end() ? SeedPolicy::Default : it->second;
        });
    h.record_apply =
        std::make_shared<const std::function<void(const std::string&, std::vector<std::uint8_t>, std::uint64_t)>>(
            [s](const std::string& subnet, std::vector<std::uint8_t> seed, std::uint64_t epoch) {
              std::lock_guard lock(s->mu);
              s->log.calls.push_back(fmt::format("apply {} {}", subnet, epoch));
              s->log.applied.push_back(SeedRecord{subnet, std::move(seed), epoch});
            });
    return h;
  }

  // The log is copied under the lock, so a test can inspect it while the runtime thread keeps
  // calling the hooks.
  [[nodiscard]] Log log() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
  }

 private:
  struct State {
    std::mutex mu;
    RosterBody snapshot;
    std::map<std::string, SeedPolicy> policies;
    Log log;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qel::testing
