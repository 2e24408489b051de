// The roster: this machine's record of the members of its subnets, one entry
// per (member key, subnet), plus tombstones of removed members. Owns the
// file roster.json and the lease-epoch rule; knows nothing of trust.
//
// roster.json (pretty JSON, two-space indent, no line end at the end):
//   {"members": [{"pubkey_hex", "subnet", "label", "machine_id", "address"?,
//                 "last_seen", "lease_epoch"}...],
//    "tombstones": [{"pubkey_hex", "subnet", "stamp"}...]}
// "address" is any JSON value kept as it is, left out when absent (missing or
// null on reading); lease_epoch is an integer 0..2^64-1, everything else a
// string. Missing "members"/"tombstones" read as empty. Unknown keys are
// skipped and not written back. A known key twice, a required key missing or
// a wrong type make the whole file unusable: it loads as the empty store, and
// the next save moves it aside (roster.json.unreadable-<unix seconds>) first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proto/error.h"
#include "store/json_record.h"

namespace qel {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<json_record::Json> address;
  std::string last_seen;
  std::uint64_t lease_epoch = 0;
  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
  bool operator==(const Tombstone&) const = default;
};

enum class UpsertOutcome { Inserted, Replaced, Kept };

struct RosterError {
  std::string io;  // the underlying failure's text
  std::string text() const { return "roster store io: " + io; }
  bool operator==(const RosterError&) const = default;
};

// A plain value owned by one caller from a load to a save; no locks. Lookups
// use the first match in list order (a hand-made file may hold duplicates).
struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  [[nodiscard]] static RosterStore load();
  [[nodiscard]] static RosterStore load_from(const std::filesystem::path& path);
  [[nodiscard]] std::expected<void, RosterError> save() const;
  [[nodiscard]] std::expected<void, RosterError> save_to(const std::filesystem::path& path) const;

  // Inserted when the key is new; Replaced in place when the new lease epoch
  // is strictly greater; otherwise Kept (the stored entry wins ties).
  UpsertOutcome upsert(RosterEntry entry);
  // Puts the entry in unconditionally (replacing in place, whatever its epoch).
  void set_member(std::string subnet, std::string pubkey_hex, std::string label, std::string machine_id,
                  std::optional<json_record::Json> address, std::string last_seen, std::uint64_t lease_epoch);
  [[nodiscard]] bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
  // Adds the tombstone unless one with the key exists (its stamp is kept).
  void tombstone(std::string subnet, std::string pubkey_hex, std::string stamp);

  bool operator==(const RosterStore&) const = default;
};

template <class Io, json_record::Self<RosterEntry> R>
void visit_fields(Io& io, R& e) {
  io.field("pubkey_hex", e.pubkey_hex);
  io.field("subnet", e.subnet);
  io.field("label", e.label);
  io.field("machine_id", e.machine_id);
  io.field("address", e.address);
  io.field("last_seen", e.last_seen);
  io.field("lease_epoch", e.lease_epoch);
}

template <class Io, json_record::Self<Tombstone> R>
void visit_fields(Io& io, R& t) {
  io.field("pubkey_hex", t.pubkey_hex);
  io.field("subnet", t.subnet);
  io.field("stamp", t.stamp);
}

template <class Io, json_record::Self<RosterStore> R>
void visit_fields(Io& io, R& s) {
  io.field_or("members", s.members);
  io.field_or("tombstones", s.tombstones);
}

}  // namespace qel
