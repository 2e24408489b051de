// Three small pieces of the identity folder: the last known endpoint address
// of each peer (peer-addrs.json), this machine's name, and the identity epoch
// (the file "epoch", read only here).
//
// peer-addrs.json (pretty, two-space indent, no line end at the end):
//   {"addrs": {"<peer key hex>": <any JSON value>, ...}}
// keys in byte order of their UTF-8 text. "addrs" may be missing (empty);
// other top-level keys are skipped and not written back; "addrs" given twice
// or not an object makes the file unusable (it loads empty and the next save
// moves it aside first); inside "addrs" a key given twice keeps its last value.
//
// epoch: one unsigned decimal number (an optional "+", digits, at most
// 2^64-1) with white space around it allowed; anything else reads as 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "proto/error.h"
#include "store/json_record.h"

namespace qel {

struct PeerAddrStore {
  std::map<std::string, json_record::Json> addrs;

  [[nodiscard]] static PeerAddrStore load_from(const std::filesystem::path& path);
  [[nodiscard]] IoResult<void> save_to(const std::filesystem::path& path) const;
  // False (store unchanged) when the key already holds an equal value; JSON
  // equality ignores the order of object members.
  bool insert_if_changed(const std::string& key, json_record::Json value);

  bool operator==(const PeerAddrStore&) const = default;
};

template <class Io, json_record::Self<PeerAddrStore> R>
void visit_fields(Io& io, R& s) {
  io.field_or("addrs", s.addrs);
}

class EpochFile {
 public:
  EpochFile(std::filesystem::path path, std::uint64_t epoch) : path_(std::move(path)), epoch_(epoch) {}
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t epoch() const { return epoch_; }

 private:
  std::filesystem::path path_;
  std::uint64_t epoch_;
};

namespace peeraddrs {

// <data folder>/identity/peer-addrs.json
[[nodiscard]] std::filesystem::path path();
// Load, insert, and save only when something changed (a no-op never creates the file).
[[nodiscard]] IoResult<void> record(const std::filesystem::path& path, const std::string& key, json_record::Json value);
// COMPUTERNAME trimmed; when unset, this platform's host name. Blank: none.
[[nodiscard]] std::optional<std::string> machine_name();
[[nodiscard]] EpochFile read_epoch();
[[nodiscard]] EpochFile read_epoch_at(const std::filesystem::path& path);
// The epoch rule on text: trimmed, optional "+", ASCII digits, fits u64; else 0.
[[nodiscard]] std::uint64_t parse_epoch(std::string_view text);

}  // namespace peeraddrs

// Equality of JSON values: same kind and value; objects compare as key sets.
// Integers compare by value, however they are held (signed 5 equals
// unsigned 5); an integer never equals a floating-point number.
[[nodiscard]] bool json_equal(const json_record::Json& a, const json_record::Json& b);

}  // namespace qel
