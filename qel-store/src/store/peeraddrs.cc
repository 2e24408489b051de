/*
 * Keeps one JSON value per peer key in a byte-ordered map, loaded and saved through store_file,
 * and rewrites the file only when insert_if_changed finds a new or different value by json_equal.
 * The same file also picks this machine's name from COMPUTERNAME or the host name, and reads the
 * epoch file as an unsigned number, with 0 for anything it cannot read.
 */
#include "store/peeraddrs.h"

#include <cstdlib>
#include <utility>

#include "platform/fs.h"
#include "platform/host.h"
#include "store/perch.h"
#include "store/store_file.h"
#include "store/text.h"

namespace qel {

namespace fs = std::filesystem;
using json_record::Json;

bool json_equal(const Json& a, const Json& b) {
  // An integer is its value, whether the JSON value holds it signed or
  // unsigned (the parser holds non-negative ones unsigned, code may not).
  if (a.is_number_integer() && b.is_number_integer()) {
    // A value held unsigned is never negative, so only a signed value below zero counts; this
    // keeps signed -1 from being read as unsigned, where it would wrap to 2^64-1 and equal u64
    // max.
    const bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_negative || b_negative) return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
    // Both are non-negative here, so reading both as u64 is exact: signed 5 and unsigned 5 both
    // give 5.
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  // Checked only after the integer case, because signed and unsigned integers have different
  // types; an integer against a float also fails here.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes plus every key of a found in b with an equal value means equal key sets,
    // whatever the member order.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

PeerAddrStore PeerAddrStore::load_from(const fs::path& path) { return store_file::load<PeerAddrStore>(path); }

IoResult<void> PeerAddrStore::save_to(const fs::path& path) const {
  return store_file::save(*this, path, "peer address store");
}

bool PeerAddrStore::insert_if_changed(const std::string& key, Json value) {
  auto it = addrs.find(key);
  if (it != addrs.end() && json_equal(it->second, value)) return false;
  addrs[key] = std::move(value);
  return true;
}

namespace peeraddrs {

fs::path path() { return perch::home_dir() / "identity" / "peer-addrs.json"; }

IoResult<void> record(const fs::path& file, const std::string& key, Json value) {
  PeerAddrStore store = PeerAddrStore::load_from(file);
  // An unchanged value skips the save, so recording into a missing file with nothing new creates
  // nothing.
  if (!store.insert_if_changed(key, std::move(value))) return {};
  return store.save_to(file);
}

std::optional<std::string> machine_name() {
  std::string raw;
  // A set COMPUTERNAME wins even when blank: "  " trims to empty and returns nothing without
  // asking for the host name.
  if (const char* v = std::getenv("COMPUTERNAME")) {
    if (!text::valid_utf8(v)) return std::nullopt;
    raw = v;
  } else {
    auto host = platform::host_name();
    if (!host || !text::valid_utf8(*host)) return std::nullopt;
    raw = std::move(*host);
  }
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::uint64_t parse_epoch(std::string_view raw) { return text::parse_unsigned(text::trim(raw)).value_or(0); }

EpochFile read_epoch() { return read_epoch_at(perch::epoch_path()); }

EpochFile read_epoch_at(const fs::path& file) {
  auto text = platform::fs::read_regular_file(file);
  // A missing, unreadable or non-UTF-8 file still yields an EpochFile with its path and epoch 0.
  if (!text || !text::valid_utf8(*text)) return EpochFile(file, 0);
  return EpochFile(file, parse_epoch(*text));
}

}  // namespace peeraddrs
}  // namespace qel
