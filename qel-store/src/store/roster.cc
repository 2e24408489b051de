/*
 * Implements the roster store's file round trip and its in-memory edits. Loading and saving go
 * through the shared store_file templates, with perch::roster_path() as the default location, and
 * save failures are rewrapped as RosterError. Members are keyed by the pair of pubkey_hex and
 * subnet and searched linearly in list order, so an edit touches only the first match. upsert and
 * set_member differ only in whether the incoming lease epoch must beat the stored one. Tombstones
 * are kept in their own list and never remove a member.
 */
#include "store/roster.h"

#include <algorithm>

#include "store/perch.h"
#include "store/store_file.h"

namespace qel {

namespace fs = std::filesystem;

RosterStore RosterStore::load() { return load_from(perch::roster_path()); }

RosterStore RosterStore::load_from(const fs::path& path) { return store_file::load<RosterStore>(path); }

std::expected<void, RosterError> RosterStore::save() const { return save_to(perch::roster_path()); }

std::expected<void, RosterError> RosterStore::save_to(const fs::path& path) const {
  auto r = store_file::save(*this, path, "roster store");
  // Only the io error's text is carried into RosterError; its kind is dropped.
  if (!r) return std::unexpected(RosterError{r.error().text});
  return {};
}

UpsertOutcome RosterStore::upsert(RosterEntry entry) {
  auto it = std::find_if(members.begin(), members.end(), [&](const RosterEntry& m) {
    return m.pubkey_hex == entry.pubkey_hex && m.subnet == entry.subnet;
  });
  if (it == members.end()) {
    members.push_back(std::move(entry));
    return UpsertOutcome::Inserted;
  }
  // Strict comparison: with a stored epoch of 5, an incoming 5 or 4 returns Kept, while 6
  // overwrites the entry at the same index so list order is preserved.
  if (entry.lease_epoch > it->lease_epoch) {
    *it = std::move(entry);
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Kept;
}

void RosterStore::set_member(std::string subnet, std::string pubkey_hex, std::string label, std::string machine_id,
                             std::optional<json_record::Json> address, std::string last_seen,
                             std::uint64_t lease_epoch) {
  RosterEntry entry{std::move(pubkey_hex), std::move(subnet), std::move(label), std::move(machine_id),
                    std::move(address),    std::move(last_seen), lease_epoch};
  auto it = std::find_if(members.begin(), members.end(), [&](const RosterEntry& m) {
    return m.subnet == entry.subnet && m.pubkey_hex == entry.pubkey_hex;
  });
  if (it == members.end()) members.push_back(std::move(entry));
  else *it = std::move(entry);
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return t.subnet == subnet && t.pubkey_hex == pubkey_hex; });
}

void RosterStore::tombstone(std::string subnet, std::string pubkey_hex, std::string stamp) {
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::move(pubkey_hex), std::move(subnet), std::move(stamp)});
}

}  // namespace qel
