/*
 * Implements the subnet store: a file round trip through store_file at perch::subnet_path(),
 * lookup by name, and creation of new records. Lookup is a linear, case-sensitive exact match that
 * returns the first hit, and create uses it to refuse a name already present before appending. New
 * records get the seed as lowercase hex, no previous seed or user, and the creation time as
 * decimal seconds. hide_new_endpoints starts as false.
 */
#include "store/subnet.h"

#include <algorithm>
#include <chrono>

#include "proto/identity.h"
#include "store/perch.h"
#include "store/store_file.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

// Whole seconds since 1970 as decimal text; "0" before 1970.
std::string now_seconds_text() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A clock set before 1970 gives a negative count; clamping it keeps a minus sign out of the
  // stored text.
  return std::to_string(secs < 0 ? 0 : secs);
}

}  // namespace

std::string SubnetError::text() const {
  switch (kind_) {
    case Kind::AlreadyExists: return "subnet already exists: " + detail_;
    case Kind::NotFound: return "subnet not found: " + detail_;
    case Kind::Io: return "subnet store io: " + detail_;
  }
  // Reached only for a Kind value outside the three enumerators, which falls back to the io
  // wording.
  return "subnet store io: " + detail_;
}

SubnetStore SubnetStore::load() { return load_from(perch::subnet_path()); }

SubnetStore SubnetStore::load_from(const fs::path& path) { return store_file::load<SubnetStore>(path); }

std::expected<void, SubnetError> SubnetStore::save() const { return save_to(perch::subnet_path()); }

std::expected<void, SubnetError> SubnetStore::save_to(const fs::path& path) const {
  auto r = store_file::save(*this, path, "subnet store");
  // Only the io error's text is kept, as the detail of an Io-kind SubnetError.
  if (!r) return std::unexpected(SubnetError::io(r.error().text));
  return {};
}

const SubnetRecord* SubnetStore::find(std::string_view name) const {
  auto it = std::find_if(subnets.begin(), subnets.end(), [&](const SubnetRecord& r) { return r.name == name; });
  return it == subnets.end() ? nullptr : &*it;
}

SubnetRecord* SubnetStore::find(std::string_view name) {
  // Both overloads share one search. The returned pointer addresses an element of this store,
  // which is non-const in this overload.
  return const_cast<SubnetRecord*>(std::as_const(*this).find(name));
}

std::expected<SubnetRecord*, SubnetError> SubnetStore::create(std::string name,
                                                              std::span<const std::uint8_t, SEED_LEN> seed,
                                                              std::uint64_t epoch) {
  if (find(name) != nullptr) return std::unexpected(SubnetError::already_exists(std::move(name)));
  subnets.push_back(SubnetRecord{std::move(name), identity::hex_lower(seed), epoch, std::nullopt, std::nullopt,
                                 now_seconds_text(), false});
  // push_back may reallocate the vector, which is why the returned pointer lasts only until the
  // next change.
  return &subnets.back();
}

}  // namespace qel
