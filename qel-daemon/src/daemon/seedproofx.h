// The seed-proof exchange that two brokers run on one bidirectional stream of
// a new mesh connection: Hellos (which subnets each holds), Proofs (one per
// common subnet, made with net/mesh/seedproof.h), judging under a per-subnet
// policy, then, with mesh hooks, a roster sync and a seed-record sync. Owns:
// the order of the frames, the judging, the roster and record bodies. Does
// not own: the codec and the cryptography (net/mesh/seedproof.h), what the
// hooks store, or what becomes of the connection (the network host).
//
// Frames: u32 big-endian length, then the body; 1..SEED_PROOF_MAX_FRAME on
// reading. In order, k = names in the acceptor's Hello:
//   dialer -> acceptor   Hello (dialer nonce, every membership name)
//   acceptor -> dialer   Hello (acceptor nonce, common names sorted, distinct)
//                        -- empty: both finish, the result is none
//   dialer -> acceptor   k Proofs, in the order of the acceptor's Hello
//   acceptor -> dialer   k Proofs, same order
//   both ways, with hooks only: roster body (dialer first), record body (dialer first)
// Roster body: n (u32) | n x member | m (u32) | m x tombstone, where a member
//   is pubkey_hex, subnet, label, machine_id (lp texts), address (lp compact
//   JSON, length 0 when absent), last_seen (lp text), lease_epoch (u64), and a
//   tombstone is pubkey_hex, subnet, stamp (lp texts). lp = u32 length | bytes.
// Record body: n (u32) | n x (subnet lp text | seed lp bytes | epoch u64).
//
// Bounds against a peer without a key: the acceptor role ends with none
// once its bound has passed (an owner passes its host's operation bound);
// the dialer refuses an acceptor Hello whose names are not sorted by their
// bytes and distinct, or that names more than MAX_PROOFS_PER_EXCHANGE, before
// it builds a single proof context; the acceptor lists at most that many.
//
// Threading: one exchange is one task on the endpoint's runtime; it reads and
// writes its stream alternately and takes no lock. The hooks may be called by
// several exchanges at once and must be safe for that; they run on the
// runtime thread, so they must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "daemon/mesh.h"
#include "net/mesh/seedproof.h"
#include "proto/identity.h"
#include "quic/endpoint.h"
#include "store/json_strict.h"
#include "store/roster.h"

namespace qel {

// What a roster body carries.
struct RosterBody {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  bool operator==(const RosterBody&) const = default;
};

enum class ProofVerdict : std::uint8_t { Proven = 0, ProvenWithPrevious = 1, Rejected = 2 };

struct SeedRecord {
  std::string subnet;
  std::vector<std::uint8_t> seed;
  std::uint64_t epoch = 0;
  bool operator==(const SeedRecord&) const = default;
};

namespace seedproofx {

using Bytes = std::vector<std::uint8_t>;
using Json = json_strict::Json;
// Subnet name -> membership; the later of two memberships of one name wins.
using MembershipTable = std::map<std::string, SubnetMembership>;
using NameSet = std::set<std::string>;

// How long a side waits, after finishing its send half, for the peer to
// acknowledge the last frame before the stream may be dropped.
inline constexpr std::chrono::milliseconds FINISH_WAIT{2'000};

// Proofs messages a side sends in one exchange (one per common subnet): the
// acceptor's Hello lists at most this many common names, the first in byte
// order, and a dialer refuses a Hello naming more. Each costs two key
// derivations and up to six MACs on the runtime thread.
inline constexpr std::size_t MAX_PROOFS_PER_EXCHANGE = 64;
// The acceptor role's bound when its owner names none: the network host's
// default operation bound.
inline constexpr std::chrono::milliseconds DEFAULT_ACCEPTOR_BOUND{5'000};

// One subnet both sides hold, in the order of the acceptor's list.
struct CommonSubnet {
  std::string name;
  ProofContext current;
  std::optional<ProofContext> previous;  // exactly when the membership has a previous seed
};

struct ProofCheck {
  bool current = false;
  bool previous = false;
  bool operator==(const ProofCheck&) const = default;
};

struct SeedProofOutcome {
  NameSet proven;
  std::vector<std::string> previous_only;  // in the order of the common subnets
  bool operator==(const SeedProofOutcome&) const = default;
};

// The whole exchange on `conn`: opens (dialer) or accepts (acceptor) one
// bidirectional stream. The set of subnets the peer proved with the current
// seed (possibly empty), or none. In the acceptor role the exchange, the
// wait for the dialer's stream included, gives none once `acceptor_bound`
// has passed, so a peer that never speaks cannot hold it; an owner passes
// its host's operation bound (NetHost::op_bound). A dialer runs under its
// caller's bound (a dial's operation bound) and ignores it.
[[nodiscard]] quic::Task<std::optional<NameSet>> exchange(
    quic::Connection conn, identity::PublicKey own_key, SeedProofRole role, std::vector<SubnetMembership> memberships,
    std::optional<MeshHooks> hooks, json_strict::Json own_addr,
    std::chrono::milliseconds acceptor_bound = DEFAULT_ACCEPTOR_BOUND);

// Everything the two flows share, placed by role.
struct FlowArgs {
  const std::vector<SubnetMembership>& memberships;  // the dialer's Hello lists these
  const MembershipTable& table;
  const identity::PublicKey& dialer_key;
  const identity::PublicKey& acceptor_key;
  const std::string& peer_hex;
  const std::optional<MeshHooks>& hooks;
  const Json& own_addr;
};

[[nodiscard]] quic::Task<std::optional<NameSet>> dialer_flow(quic::SendStream& send, quic::RecvStream& recv,
                                                             const FlowArgs& args);
[[nodiscard]] quic::Task<std::optional<NameSet>> acceptor_flow(quic::SendStream& send, quic::RecvStream& recv,
                                                               const FlowArgs& args);

// One frame body: nullopt on any read failure (end of stream included) or a
// length of 0 or over `limit`, whose body is then not read.
[[nodiscard]] quic::Task<std::optional<Bytes>> read_msg(quic::RecvStream& recv, std::size_t limit);
// Length, then body; true when both writes succeeded.
[[nodiscard]] quic::Task<bool> write_msg(quic::SendStream& send, std::span<const std::uint8_t> body);
// Finishes the send half and waits up to FINISH_WAIT for the peer to have
// everything; outcomes are not looked at.
[[nodiscard]] quic::Task<void> finish_send(quic::SendStream& send);

// 32 bytes from the OS random source.
[[nodiscard]] Bytes32 new_nonce();

[[nodiscard]] ProofContext proof_context(std::span<const std::uint8_t> seed, const std::string& subnet,
                                         std::uint64_t epoch, const identity::PublicKey& dialer_key,
                                         const identity::PublicKey& acceptor_key, const Bytes32& dialer_nonce,
                                         const Bytes32& acceptor_nonce);
[[nodiscard]] MembershipTable membership_table(const std::vector<SubnetMembership>& memberships);
// None when a name is not held.
[[nodiscard]] std::optional<std::vector<CommonSubnet>> common_contexts(
    const std::vector<std::string>& names, const MembershipTable& table, const identity::PublicKey& dialer_key,
    const identity::PublicKey& acceptor_key, const Bytes32& dialer_nonce, const Bytes32& acceptor_nonce);
// One entry for the current seed, a second for the previous one.
[[nodiscard]] std::vector<ProofEntry> make_proofs(const CommonSubnet& subnet, SeedProofRole own_role);
// Any entry may satisfy either context; the epoch must match.
[[nodiscard]] ProofCheck check_proofs(const CommonSubnet& subnet, std::span<const ProofEntry> received,
                                      SeedProofRole peer_role);
[[nodiscard]] ProofVerdict classify(bool current_proven, bool previous_proven, SeedPolicy policy);
[[nodiscard]] SeedProofOutcome judge(const std::vector<CommonSubnet>& subnets,
                                     const std::vector<std::vector<ProofEntry>>& received, SeedProofRole peer_role,
                                     const std::string& peer_key_hex, const std::optional<MeshHooks>& hooks);

// Appends an lp field.
void put_bytes(Bytes& buffer, std::span<const std::uint8_t> bytes);
[[nodiscard]] Bytes encode_roster(const RosterBody& roster);
[[nodiscard]] std::optional<RosterBody> decode_roster(std::span<const std::uint8_t> body);
[[nodiscard]] Bytes encode_records(const std::vector<SeedRecord>& records);
[[nodiscard]] std::optional<std::vector<SeedRecord>> decode_records(std::span<const std::uint8_t> body);

// Records for the names of `previous_only` the table holds: their current
// seed and epoch.
[[nodiscard]] std::vector<SeedRecord> seed_records(const std::vector<std::string>& previous_only,
                                                   const MembershipTable& table);

// The two syncs; skipped entirely by a side without hooks. Failures only end
// the sync.
[[nodiscard]] quic::Task<void> sync_roster(quic::SendStream& send, quic::RecvStream& recv, SeedProofRole own_role,
                                           const SeedProofOutcome& outcome, const MeshHooks& hooks,
                                           const Json& own_addr);
[[nodiscard]] quic::Task<void> sync_records(quic::SendStream& send, quic::RecvStream& recv, SeedProofRole own_role,
                                            const SeedProofOutcome& outcome, const MembershipTable& table,
                                            const MeshHooks& hooks);

}  // namespace seedproofx
}  // namespace qel
