/*
 * Runs a seed proof over one QUIC bidirectional stream. Both sides swap Hello messages with fresh
 * nonces and subnet names, then send, for each common subnet, tags over a context of the subnet,
 * epoch, both keys, both nonces and a key derived from the seed, for the current epoch and, if
 * held, the previous one. Each side judges the peer's tags under a per-subnet policy. With mesh
 * hooks, both then sync roster entries and seed records for the subnets they proved. At every step
 * the dialer writes first and the acceptor reads first, so the two never both wait to read. Frames
 * carry a 4-byte big-endian length.
 */
#include "daemon/seedproofx.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "proto/error.h"
#include "store/text.h"

namespace qel {

namespace seedproofx {
namespace {

// Big-endian: 0x01020304 goes out as 01 02 03 04.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The text is written length-prefixed with no UTF-8 check; the reading side's Cursor::text does
// the check.
void put_text(Bytes& out, std::string_view text) {
  put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads the roster and record bodies; every step fails once the body is
// exhausted, and nothing is reserved from the counts read.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}

  // Needs four bytes left and assembles them big-endian; on shortage it returns false and pos_
  // does not move.
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_++];
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (left() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b_[pos_++];
    return true;
  }
  // A u32 length, then that many bytes; the left() check rejects a length larger than what
  // remains, so out is a view into the body, valid only while that buffer lives.
  bool lp(std::span<const std::uint8_t>& out) {
    std::uint32_t n = 0;
    if (!u32(n) || left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // out is assigned even when the bytes are not UTF-8; the false return is what rejects them.
  bool text(std::string& out) {
    std::span<const std::uint8_t> raw;
    if (!lp(raw)) return false;
    out.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    return text::valid_utf8(out);
  }
  // Decoders require this so trailing bytes after the last field reject the whole body.
  [[nodiscard]] bool at_end() const { return pos_ == b_.size(); }

 private:
  [[nodiscard]] std::size_t left() const { return b_.size() - pos_; }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Null when the message is absent or holds a different kind of body.
template <class T>
T* as(std::optional<SeedProofMsg>& msg) {
  return msg ? std::get_if<T>(&msg->body) : nullptr;
}

// A framing failure or a frame over SEED_PROOF_MAX_FRAME gives no message.
quic::Task<std::optional<SeedProofMsg>> read_seed_msg(quic::RecvStream& recv) {
  auto body = co_await read_msg(recv, SEED_PROOF_MAX_FRAME);
  if (!body) co_return std::nullopt;
  co_return seedproof::decode_msg(*body);
}

quic::Task<bool> send_seed_msg(quic::SendStream& send, SeedProofMsg msg) {
  auto body = seedproof::encode_msg(msg);
  co_return co_await write_msg(send, body);
}

// Reads one Proofs message per common subnet.
quic::Task<std::optional<std::vector<std::vector<ProofEntry>>>> read_proofs(quic::RecvStream& recv,
                                                                           std::size_t count) {
  // The i-th vector holds the proofs for the i-th common subnet; any read failure or non-Proofs
  // message aborts the whole read.
  std::vector<std::vector<ProofEntry>> received;
  for (std::size_t i = 0; i < count; ++i) {
    auto msg = co_await read_seed_msg(recv);
    auto* proofs = as<SeedProofMsg::Proofs>(msg);
    if (proofs == nullptr) co_return std::nullopt;
    received.push_back(std::move(proofs->entries));
  }
  co_return received;
}

// One Proofs message per common subnet, in the order of common, which the peer's read_proofs
// relies on; stops at the first failed write.
quic::Task<bool> send_proofs(quic::SendStream& send, const std::vector<CommonSubnet>& common, SeedProofRole own) {
  for (const auto& c : common) {
    SeedProofMsg msg{SeedProofMsg::Proofs{make_proofs(c, own)}};
    if (!co_await send_seed_msg(send, std::move(msg))) co_return false;
  }
  co_return true;
}

// No value only when nothing was proven in any way; if every subnet was proven only with the
// previous seed, the result is an empty set rather than none.
std::optional<NameSet> result_of(SeedProofOutcome outcome) {
  if (outcome.proven.empty() && outcome.previous_only.empty()) return std::nullopt;
  return std::move(outcome.proven);
}

// Ends this side's sending before reporting that nothing was proven.
quic::Task<std::optional<NameSet>> finish_none(quic::SendStream& send) {
  co_await finish_send(send);
  co_return std::nullopt;
}

// Entries and tombstones for subnets this side did not prove are dropped before roster_merge sees
// them.
void apply_roster(RosterBody body, const SeedProofOutcome& outcome, const MeshHooks& hooks) {
  std::erase_if(body.members, [&](const RosterEntry& e) { return !outcome.proven.contains(e.subnet); });
  std::erase_if(body.tombstones, [&](const Tombstone& t) { return !outcome.proven.contains(t.subnet); });
  (*hooks.roster_merge)(std::move(body.members), std::move(body.tombstones));
}

// The hook is asked only for the proven subnets, so nothing of the others is sent.
RosterBody snapshot(const MeshHooks& hooks, const SeedProofOutcome& outcome, const Json& own_addr) {
  auto [members, tombstones] = (*hooks.roster_snapshot)(outcome.proven, own_addr);
  return RosterBody{std::move(members), std::move(tombstones)};
}

// Records for subnets outside this side's proven set are ignored.
void apply_records(const std::vector<SeedRecord>& records, const SeedProofOutcome& outcome, const MeshHooks& hooks) {
  for (const auto& r : records) {
    if (outcome.proven.contains(r.subnet)) (*hooks.record_apply)(r.subnet, r.seed, r.epoch);
  }
}

}  // namespace

// A zero length or one above limit fails before any body is read, so limit also bounds the buffer
// allocated.
quic::Task<std::optional<Bytes>> read_msg(quic::RecvStream& recv, std::size_t limit) {
  std::array<std::uint8_t, 4> len{};
  if (!co_await recv.read_exact(len)) co_return std::nullopt;
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) |
                    std::uint32_t{len[3]};
  if (n == 0 || n > limit) co_return std::nullopt;
  Bytes body(n);
  if (!co_await recv.read_exact(body)) co_return std::nullopt;
  co_return body;
}

// Two writes, the length then the body; false if either fails.
quic::Task<bool> write_msg(quic::SendStream& send, std::span<const std::uint8_t> body) {
  Bytes len;
  put_u32(len, static_cast<std::uint32_t>(body.size()));
  if (!co_await send.write_all(len)) co_return false;
  co_return (co_await send.write_all(body)).has_value();
}

// If finish fails it returns at once; otherwise it waits up to FINISH_WAIT for the stream to
// finish and ignores the outcome.
quic::Task<void> finish_send(quic::SendStream& send) {
  if (!send.finish()) co_return;
  (void)co_await quic::with_timeout(FINISH_WAIT, send.finished());
}

// The nonce is the bytes of a freshly generated secret key, so each exchange gets a new one.
Bytes32 new_nonce() { return identity::secret_key_bytes(identity::generate_secret_key()); }

// The seed itself is not stored: only seedproof::mesh_key of seed, subnet and epoch goes into the
// context.
ProofContext proof_context(std::span<const std::uint8_t> seed, const std::string& subnet, std::uint64_t epoch,
                           const identity::PublicKey& dialer_key, const identity::PublicKey& acceptor_key,
                           const Bytes32& dialer_nonce, const Bytes32& acceptor_nonce) {
  return ProofContext{subnet,      epoch,         dialer_key, acceptor_key, dialer_nonce, acceptor_nonce,
                      seedproof::mesh_key(seed, subnet, epoch)};
}

// A name listed twice keeps its last membership.
MembershipTable membership_table(const std::vector<SubnetMembership>& memberships) {
  MembershipTable table;
  for (const auto& m : memberships) table.insert_or_assign(m.name, m);
  return table;
}

// Fails as a whole if any name is missing from the table; otherwise each entry has a current
// context and, when the membership has a previous seed, a previous one built from that seed and
// epoch.
std::optional<std::vector<CommonSubnet>> common_contexts(const std::vector<std::string>& names,
                                                         const MembershipTable& table,
                                                         const identity::PublicKey& dialer_key,
                                                         const identity::PublicKey& acceptor_key,
                                                         const Bytes32& dialer_nonce, const Bytes32& acceptor_nonce) {
  std::vector<CommonSubnet> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    const auto& m = it->second;
    CommonSubnet c{name, proof_context(m.seed, name, m.epoch, dialer_key, acceptor_key, dialer_nonce, acceptor_nonce),
                   std::nullopt};
    if (m.previous) {
      c.previous = proof_context(m.previous->first, name, m.previous->second, dialer_key, acceptor_key,
                                 dialer_nonce, acceptor_nonce);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The current proof always comes first; each entry carries its epoch so the receiver can match it
// against its own contexts.
std::vector<ProofEntry> make_proofs(const CommonSubnet& subnet, SeedProofRole own_role) {
  std::vector<ProofEntry> out{ProofEntry{subnet.current.epoch, seedproof::proof_tag(subnet.current, own_role)}};
  if (subnet.previous) {
    out.push_back(ProofEntry{subnet.previous->epoch, seedproof::proof_tag(*subnet.previous, own_role)});
  }
  return out;
}

// An entry counts only when its epoch matches the context's and its tag verifies for the peer's
// role; order and extra entries do not matter. previous is false when this side holds no previous
// seed.
ProofCheck check_proofs(const CommonSubnet& subnet, std::span<const ProofEntry> received, SeedProofRole peer_role) {
  auto proves = [&](const ProofContext& ctx) {
    return std::ranges::any_of(received, [&](const ProofEntry& e) {
      return e.epoch == ctx.epoch && seedproof::verify_proof(ctx, peer_role, e.tag);
    });
  };
  return ProofCheck{proves(subnet.current), subnet.previous && proves(*subnet.previous)};
}

// With Default or AllowPrevious, current unproven but previous proven gives ProvenWithPrevious;
// CurrentOnly gives Rejected in that same case, and Deny always rejects.
ProofVerdict classify(bool current_proven, bool previous_proven, SeedPolicy policy) {
  switch (policy) {
    case SeedPolicy::AllowPrevious:
    case SeedPolicy::Default:
      if (current_proven) return ProofVerdict::Proven;
      return previous_proven ? ProofVerdict::ProvenWithPrevious : ProofVerdict::Rejected;
    case SeedPolicy::CurrentOnly: return current_proven ? ProofVerdict::Proven : ProofVerdict::Rejected;
    case SeedPolicy::Deny: return ProofVerdict::Rejected;
  }
  return ProofVerdict::Rejected;  // a value outside the four admits nothing
}

// A subnet with no received vector is checked against an empty span, so both checks fail; without
// hooks every subnet is judged under Default.
SeedProofOutcome judge(const std::vector<CommonSubnet>& subnets, const std::vector<std::vector<ProofEntry>>& received,
                       SeedProofRole peer_role, const std::string& peer_key_hex,
                       const std::optional<MeshHooks>& hooks) {
  SeedProofOutcome out;
  for (std::size_t i = 0; i < subnets.size(); ++i) {
    const auto& c = subnets[i];
    std::span<const ProofEntry> entries;
    if (i < received.size()) entries = received[i];
    auto check = check_proofs(c, entries, peer_role);
    SeedPolicy policy = hooks ? (*hooks->policy)(c.name, peer_key_hex) : SeedPolicy::Default;
    switch (classify(check.current, check.previous, policy)) {
      case ProofVerdict::Proven: out.proven.insert(c.name); break;
      case ProofVerdict::ProvenWithPrevious: out.previous_only.push_back(c.name); break;
      case ProofVerdict::Rejected: break;
    }
  }
  return out;
}

// A u32 length, then the bytes.
void put_bytes(Bytes& buffer, std::span<const std::uint8_t> bytes) {
  put_u32(buffer, static_cast<std::uint32_t>(bytes.size()));
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

// Layout: member count, then per member six length-prefixed texts and a u64 lease epoch, then
// tombstone count and three texts per tombstone; an empty address text means no address.
Bytes encode_roster(const RosterBody& roster) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(roster.members.size()));
  for (const auto& m : roster.members) {
    put_text(out, m.pubkey_hex);
    put_text(out, m.subnet);
    put_text(out, m.label);
    put_text(out, m.machine_id);
    std::string addr;
    if (m.address) {
      // A value that cannot be written (a string that is not UTF-8) goes as no address.
      auto text = json_strict::dump(*m.address, -1);
      if (text) addr = std::move(*text);
    }
    put_text(out, addr);
    put_text(out, m.last_seen);
    put_u64(out, m.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(roster.tombstones.size()));
  for (const auto& t : roster.tombstones) {
    put_text(out, t.pubkey_hex);
    put_text(out, t.subnet);
    put_text(out, t.stamp);
  }
  return out;
}

// Counts are not trusted for allocation: each entry is read only while bytes remain, so an
// inflated count fails on exhaustion. Any bad field, unparseable address or trailing byte rejects
// the whole roster.
std::optional<RosterBody> decode_roster(std::span<const std::uint8_t> body) {
  Cursor c(body);
  RosterBody out;
  std::uint32_t n = 0;
  if (!c.u32(n)) return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    RosterEntry e;
    std::span<const std::uint8_t> addr;
    if (!c.text(e.pubkey_hex) || !c.text(e.subnet) || !c.text(e.label) || !c.text(e.machine_id) || !c.lp(addr) ||
        !c.text(e.last_seen) || !c.u64(e.lease_epoch)) {
      return std::nullopt;
    }
    // Empty address bytes mean no address, matching what encode_roster writes for an absent or
    // unwritable one.
    if (!addr.empty()) {
      auto doc = json_strict::parse(std::string_view(reinterpret_cast<const char*>(addr.data()), addr.size()));
      if (!doc) return std::nullopt;
      e.address = std::move(doc->value);
    }
    out.members.push_back(std::move(e));
  }
  std::uint32_t m = 0;
  if (!c.u32(m)) return std::nullopt;
  for (std::uint32_t i = 0; i < m; ++i) {
    Tombstone t;
    if (!c.text(t.pubkey_hex) || !c.text(t.subnet) || !c.text(t.stamp)) return std::nullopt;
    out.tombstones.push_back(std::move(t));
  }
  if (!c.at_end()) return std::nullopt;
  return out;
}

// Count, then per record the subnet text, the length-prefixed seed and a u64 epoch.
Bytes encode_records(const std::vector<SeedRecord>& records) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(records.size()));
  for (const auto& r : records) {
    put_text(out, r.subnet);
    put_bytes(out, r.seed);
    put_u64(out, r.epoch);
  }
  return out;
}

// Like decode_roster: fails on any short or invalid field and on trailing bytes.
std::optional<std::vector<SeedRecord>> decode_records(std::span<const std::uint8_t> body) {
  Cursor c(body);
  std::vector<SeedRecord> out;
  std::uint32_t n = 0;
  if (!c.u32(n)) return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    SeedRecord r;
    std::span<const std::uint8_t> seed;
    if (!c.text(r.subnet) || !c.lp(seed) || !c.u64(r.epoch)) return std::nullopt;
    r.seed.assign(seed.begin(), seed.end());
    out.push_back(std::move(r));
  }
  if (!c.at_end()) return std::nullopt;
  return out;
}

// For each subnet the peer proved only with the previous seed, this side's current seed and epoch;
// names missing from the table are skipped.
std::vector<SeedRecord> seed_records(const std::vector<std::string>& previous_only, const MembershipTable& table) {
  std::vector<SeedRecord> out;
  for (const auto& name : previous_only) {
    auto it = table.find(name);
    if (it != table.end()) out.push_back(SeedRecord{name, it->second.seed, it->second.epoch});
  }
  return out;
}

// The dialer writes then reads and stops silently on any failure. The acceptor reads first and
// writes its own roster whether or not the read succeeded.
quic::Task<void> sync_roster(quic::SendStream& send, quic::RecvStream& recv, SeedProofRole own_role,
                             const SeedProofOutcome& outcome, const MeshHooks& hooks, const Json& own_addr) {
  if (own_role == SeedProofRole::Dialer) {
    auto mine = encode_roster(snapshot(hooks, outcome, own_addr));
    if (!co_await write_msg(send, mine)) co_return;
    auto frame = co_await read_msg(recv, SEED_PROOF_MAX_FRAME);
    if (!frame) co_return;
    auto theirs = decode_roster(*frame);
    if (!theirs) co_return;
    apply_roster(std::move(*theirs), outcome, hooks);
    co_return;
  }
  if (auto frame = co_await read_msg(recv, SEED_PROOF_MAX_FRAME)) {
    if (auto theirs = decode_roster(*frame)) apply_roster(std::move(*theirs), outcome, hooks);
  }
  auto mine = encode_roster(snapshot(hooks, outcome, own_addr));
  (void)co_await write_msg(send, mine);
}

// Same ordering as sync_roster; records are built before the branch because both roles send the
// same set.
quic::Task<void> sync_records(quic::SendStream& send, quic::RecvStream& recv, SeedProofRole own_role,
                              const SeedProofOutcome& outcome, const MembershipTable& table, const MeshHooks& hooks) {
  auto mine = encode_records(seed_records(outcome.previous_only, table));
  if (own_role == SeedProofRole::Dialer) {
    if (!co_await write_msg(send, mine)) co_return;
    auto frame = co_await read_msg(recv, SEED_PROOF_MAX_FRAME);
    if (!frame) co_return;
    if (auto theirs = decode_records(*frame)) apply_records(*theirs, outcome, hooks);
    co_return;
  }
  if (auto frame = co_await read_msg(recv, SEED_PROOF_MAX_FRAME)) {
    if (auto theirs = decode_records(*frame)) apply_records(*theirs, outcome, hooks);
  }
  (void)co_await write_msg(send, mine);
}

// After the proofs both roles sync what the proven subnets share, then end their side.
quic::Task<std::optional<NameSet>> conclude(quic::SendStream& send, quic::RecvStream& recv, SeedProofRole own,
                                            SeedProofOutcome outcome, const FlowArgs& a) {
  // Without hooks there is nothing to sync: the side only finishes and reports.
  if (a.hooks) {
    co_await sync_roster(send, recv, own, outcome, *a.hooks, a.own_addr);
    co_await sync_records(send, recv, own, outcome, a.table, *a.hooks);
  }
  co_await finish_send(send);
  co_return result_of(std::move(outcome));
}

quic::Task<std::optional<NameSet>> dialer_flow(quic::SendStream& send, quic::RecvStream& recv, const FlowArgs& a) {
  // The dialer's Hello names every subnet it holds; the acceptor answers with the ones it shares.
  Bytes32 dialer_nonce = new_nonce();
  SeedProofMsg::Hello hello{dialer_nonce, {}};
  for (const auto& m : a.memberships) hello.subnets.push_back(m.name);
  SeedProofMsg first{std::move(hello)};
  if (!co_await send_seed_msg(send, std::move(first))) co_return std::nullopt;

  auto reply = co_await read_seed_msg(recv);
  auto* theirs = as<SeedProofMsg::Hello>(reply);
  if (theirs == nullptr) co_return std::nullopt;
  // The acceptor shares no subnet, so there is nothing to prove.
  if (theirs->subnets.empty()) co_return co_await finish_none(send);
  // Checked before anything is built from the list: a Hello naming one
  // subnet thousands of times must cost nothing.
  if (theirs->subnets.size() > MAX_PROOFS_PER_EXCHANGE ||
      std::ranges::adjacent_find(theirs->subnets, std::greater_equal<>{}) != theirs->subnets.end()) {
    co_return co_await finish_none(send);
  }
  // The acceptor may only name subnets from this side's Hello, so an unknown name ends the
  // exchange.
  for (const auto& name : theirs->subnets) {
    if (!a.table.contains(name)) co_return co_await finish_none(send);
  }
  auto common =
      common_contexts(theirs->subnets, a.table, a.dialer_key, a.acceptor_key, dialer_nonce, theirs->nonce);
  if (!common) co_return co_await finish_none(send);

  // The dialer sends its proofs before reading the acceptor's, the reverse of acceptor_flow.
  if (!co_await send_proofs(send, *common, SeedProofRole::Dialer)) co_return std::nullopt;
  auto received = co_await read_proofs(recv, common->size());
  if (!received) co_return std::nullopt;
  // The received tags are verified as the acceptor's.
  co_return co_await conclude(send, recv, SeedProofRole::Dialer,
                              judge(*common, *received, SeedProofRole::Acceptor, a.peer_hex, a.hooks), a);
}

quic::Task<std::optional<NameSet>> acceptor_flow(quic::SendStream& send, quic::RecvStream& recv, const FlowArgs& a) {
  auto first = co_await read_seed_msg(recv);
  auto* theirs = as<SeedProofMsg::Hello>(first);
  if (theirs == nullptr) co_return std::nullopt;
  Bytes32 dialer_nonce = theirs->nonce;
  // Sorted by the bytes of the names, each once.
  NameSet held;
  // The intersection of the dialer's list with this side's memberships.
  for (const auto& name : theirs->subnets) {
    if (a.table.contains(name)) held.insert(name);
  }
  std::vector<std::string> names(held.begin(), held.end());
  // Truncation keeps the first names in byte order.
  if (names.size() > MAX_PROOFS_PER_EXCHANGE) names.resize(MAX_PROOFS_PER_EXCHANGE);

  Bytes32 acceptor_nonce = new_nonce();
  SeedProofMsg reply{SeedProofMsg::Hello{acceptor_nonce, names}};
  if (!co_await send_seed_msg(send, std::move(reply))) co_return std::nullopt;
  // The empty reply is still sent so the dialer learns there is nothing to prove.
  if (names.empty()) co_return co_await finish_none(send);
  auto common = common_contexts(names, a.table, a.dialer_key, a.acceptor_key, dialer_nonce, acceptor_nonce);
  if (!common) co_return co_await finish_none(send);

  // Reads the dialer's proofs before sending its own, matching the dialer's write-first order.
  auto received = co_await read_proofs(recv, common->size());
  if (!received) co_return std::nullopt;
  if (!co_await send_proofs(send, *common, SeedProofRole::Acceptor)) co_return std::nullopt;
  co_return co_await conclude(send, recv, SeedProofRole::Acceptor,
                              judge(*common, *received, SeedProofRole::Dialer, a.peer_hex, a.hooks), a);
}

namespace {

// Opens or accepts the stream and runs the role's flow; everything it needs
// is its own, so it can be aborted anywhere.
quic::Task<std::optional<NameSet>> run_side(quic::Connection conn, SeedProofRole role,
                                            std::vector<SubnetMembership> memberships, identity::PublicKey dialer_key,
                                            identity::PublicKey acceptor_key, std::string peer_hex,
                                            std::optional<MeshHooks> hooks, Json own_addr) {
  const bool dialer = role == SeedProofRole::Dialer;
  MembershipTable table = membership_table(memberships);
  // Starts as an error so both branches only assign.
  IoResult<quic::BiStream> bi = std::unexpected(IoError{});
  if (dialer) {
    bi = co_await conn.open_bi();
  } else {
    bi = co_await conn.accept_bi();
  }
  if (!bi) co_return std::nullopt;
  FlowArgs args{memberships, table, dialer_key, acceptor_key, peer_hex, hooks, own_addr};
  if (dialer) co_return co_await dialer_flow(bi->send, bi->recv, args);
  co_return co_await acceptor_flow(bi->send, bi->recv, args);
}

}  // namespace

quic::Task<std::optional<NameSet>> exchange(quic::Connection conn, identity::PublicKey own_key, SeedProofRole role,
                                            std::vector<SubnetMembership> memberships, std::optional<MeshHooks> hooks,
                                            Json own_addr, std::chrono::milliseconds acceptor_bound) {
  // Hooks are all or nothing: a partial set is a fatal error.
  if (hooks && (!hooks->roster_snapshot || !hooks->roster_merge || !hooks->policy || !hooks->record_apply)) {
    fatal("mesh hooks must hold all four callbacks");
  }
  // A remote id that is not a valid public key ends the exchange with no result.
  auto peer = identity::public_key_from_bytes(conn.remote_id().bytes);
  if (!peer) co_return std::nullopt;
  std::string peer_hex = identity::public_key_hex(*peer);
  const bool dialer = role == SeedProofRole::Dialer;
  // Keys are placed by role, not by side, so both peers build identical contexts.
  identity::PublicKey dialer_key = dialer ? own_key : *peer;
  identity::PublicKey acceptor_key = dialer ? *peer : own_key;
  auto side = run_side(std::move(conn), role, std::move(memberships), std::move(dialer_key), std::move(acceptor_key),
                       std::move(peer_hex), std::move(hooks), std::move(own_addr));
  // The dialer's side runs without a bound here; only the acceptor is limited by acceptor_bound.
  if (dialer) co_return co_await std::move(side);
  auto bounded = co_await quic::with_timeout(acceptor_bound, std::move(side));
  if (!bounded) co_return std::nullopt;  // the stream is dropped where it stood
  co_return std::move(*bounded);
}

}  // namespace seedproofx
}  // namespace qel
