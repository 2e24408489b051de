// The subnets this machine belongs to, each with its 20-byte seed and the
// seed's epoch. Owns the file subnet.json; does not check seeds.
//
// subnet.json (same layout and rules as roster.json, see store/roster.h):
//   {"subnets": [{"name", "seed_hex", "epoch", "prev_seed_hex"?, "user"?,
//                 "created", "hide_new_endpoints"}...]}
// "prev_seed_hex"/"user" are left out when absent (missing or null on
// reading); "hide_new_endpoints" is always written and reads as false when
// missing; "epoch" is an integer, the rest strings. An unusable file loads as
// the empty store and is moved aside by the next save.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/json_record.h"

namespace qel {

inline constexpr std::size_t SEED_LEN = 20;  // bytes

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  std::uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;
  bool operator==(const SubnetRecord&) const = default;
};

class SubnetError {
 public:
  enum class Kind { AlreadyExists, NotFound, Io };
  static SubnetError already_exists(std::string name) { return {Kind::AlreadyExists, std::move(name)}; }
  static SubnetError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
  static SubnetError io(std::string text) { return {Kind::Io, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string text() const;
  bool operator==(const SubnetError&) const = default;

 private:
  SubnetError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  [[nodiscard]] static SubnetStore load();
  [[nodiscard]] static SubnetStore load_from(const std::filesystem::path& path);
  [[nodiscard]] std::expected<void, SubnetError> save() const;
  [[nodiscard]] std::expected<void, SubnetError> save_to(const std::filesystem::path& path) const;

  // The first record with this exact name.
  [[nodiscard]] const SubnetRecord* find(std::string_view name) const;
  [[nodiscard]] SubnetRecord* find(std::string_view name);
  // Appends a record (seed as 40 lowercase hex digits, created now); a name
  // already present fails with AlreadyExists and changes nothing. The pointer
  // is valid until the store changes again.
  [[nodiscard]] std::expected<SubnetRecord*, SubnetError> create(std::string name,
                                                                 std::span<const std::uint8_t, SEED_LEN> seed,
                                                                 std::uint64_t epoch);

  bool operator==(const SubnetStore&) const = default;
};

template <class Io, json_record::Self<SubnetRecord> R>
void visit_fields(Io& io, R& r) {
  io.field("name", r.name);
  io.field("seed_hex", r.seed_hex);
  io.field("epoch", r.epoch);
  io.field("prev_seed_hex", r.prev_seed_hex);
  io.field("user", r.user);
  io.field("created", r.created);
  io.field_or("hide_new_endpoints", r.hide_new_endpoints);
}

template <class Io, json_record::Self<SubnetStore> R>
void visit_fields(Io& io, R& s) {
  io.field_or("subnets", s.subnets);
}

}  // namespace qel
