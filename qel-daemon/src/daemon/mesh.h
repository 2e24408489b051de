// What the network host hands to the seed-proof exchange of a dial: the
// local subnet memberships (from the membership provider) and the four mesh
// hooks. Owns: these shapes only. Does not own: the exchange, the stores the
// hooks read and write.
//
// The provider and the hooks are called on the network host's runtime, its
// one thread, which also carries every stream, dial and loopback pipe of the
// host; the operation bound cannot cut a callback short. They must return
// promptly and never block (no network, no waiting on a lock held across
// I/O, no sleeping): a provider that sleeps 2 s holds every other client's
// streams for as long. Anything slow belongs on a thread of the owner's,
// with the callback reading what that thread last stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/frame.h"
#include "store/roster.h"

namespace qel {

// One subnet the local broker holds.
struct SubnetMembership {
  std::string name;
  std::vector<std::uint8_t> seed;  // the current seed
  // The seed the current one replaced, with that seed's own epoch.
  std::optional<std::pair<std::vector<std::uint8_t>, std::uint64_t>> previous;
  std::uint64_t epoch = 0;  // of the current seed
  bool operator==(const SubnetMembership&) const = default;
};

// How a peer's proofs of one subnet are judged (one byte on the wire of the
// hooks' owner).
enum class SeedPolicy : std::uint8_t { AllowPrevious = 0, Deny = 1, CurrentOnly = 2, Default = 3 };

// Shared callbacks: copying a MeshHooks copies the references. Each runs on
// the host's runtime and must return promptly (see above).
struct MeshHooks {
  using RosterSnapshot = std::pair<std::vector<RosterEntry>, std::vector<Tombstone>>;
  // (proven subnets, own address JSON) -> what this side sends.
  std::shared_ptr<const std::function<RosterSnapshot(const std::set<std::string>&, const Json&)>>
      roster_snapshot;
  // What the peer sent.
  std::shared_ptr<const std::function<void(std::vector<RosterEntry>, std::vector<Tombstone>)>>
      roster_merge;
  // (subnet, peer key as 64 lowercase hex) -> policy.
  std::shared_ptr<const std::function<SeedPolicy(const std::string&, const std::string&)>> policy;
  // (subnet, seed, epoch): one received seed record.
  std::shared_ptr<const std::function<void(const std::string&, std::vector<std::uint8_t>, std::uint64_t)>>
      record_apply;
};

// Called once per dial for the local memberships, on the host's runtime:
// it must return promptly (see above).
using MembershipProvider = std::shared_ptr<const std::function<std::vector<SubnetMembership>()>>;

}  // namespace qel
