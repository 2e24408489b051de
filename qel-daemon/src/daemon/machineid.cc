/*
 * Derives a machine id: the system's machine-id files first, otherwise an id stored under the
 * identity folder. If neither exists, a stored id is created from a fresh public key. The raw id
 * is trimmed, prefixed with MACHINE_ID_PREFIX and hashed with SHA-256. Sources carries the
 * registry lookup and the file write, so callers can pass their own in place of system_sources.
 */
#include "daemon/machineid.h"

#include <cerrno>

#include "daemon/release.h"
#include "platform/fs.h"
#include "proto/identity.h"
#include "store/atomic.h"
#include "store/fsutil.h"
#include "store/perch.h"
#include "store/text.h"

namespace qel::machineid {

namespace fs = std::filesystem;

namespace {

const fs::path kSystemIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// Rejects text that is not valid UTF-8 or is only whitespace; otherwise returns it trimmed.
std::optional<std::string> trimmed_nonblank(const std::string& raw) {
  if (!text::valid_utf8(raw)) return std::nullopt;
  const std::string_view t = text::trim(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

const Sources& system_sources() {
  // Built once on first use and shared by every later call.
  static const Sources sources{[] { return registry_guid(); },
                               [](const fs::path& p, std::string_view c) { return atomic::write(p, c); }};
  return sources;
}

std::optional<std::string> machine_id() { return machine_id(system_sources()); }

// The stored id is consulted only when the registry gives nothing. With neither, no id is returned
// and nothing is hashed.
std::optional<std::string> machine_id(const Sources& sources) {
  std::optional<std::string> raw = sources.registry_guid();
  if (!raw) raw = stored_id(sources);
  if (!raw) return std::nullopt;
  return hash_id(*raw);
}

std::optional<std::string> registry_guid() { return registry_guid_from(kSystemIdFiles); }

// The first file that reads as a regular file with nonblank text wins. Missing, unreadable or
// blank files fall through to the next one.
std::optional<std::string> registry_guid_from(std::span<const fs::path> files) {
  for (const fs::path& file : files) {
    auto text = platform::fs::read_regular_file(file);
    if (!text) continue;
    if (auto id = trimmed_nonblank(*text)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> stored_id() { return stored_id(system_sources()); }

std::optional<std::string> stored_id(const Sources& sources) {
  const fs::path path = perch::identity_dir() / "machine-id";
  auto text = platform::fs::read_regular_file(path);
  if (text) {
    if (auto id = trimmed_nonblank(*text)) return id;
    // Blank or not UTF-8: replaced below, but never without a copy.
    auto aside = fsutil::set_aside_if_unreadable(
        path, "machine id", [](std::string_view old) { return trimmed_nonblank(std::string(old)).has_value(); });
    // If the old contents cannot be set aside, nothing is replaced and the call returns no id.
    if (!aside) return std::nullopt;
  } else if (text.error().os_code != ENOENT) {
    // There but unreadable: leave it alone rather than replace an id that
    // other tools may already have seen; no id for this call.
    return std::nullopt;
  }

  // The new id is the hex public key of a freshly generated key; only the public part is kept.
  std::string fresh;
  {
    const identity::SecretKey key = identity::generate_secret_key();
    fresh = identity::public_key_hex(identity::public_key_of(key));
  }  // the secret is wiped here
  (void)platform::fs::create_private_dirs(path.parent_path());  // a failure shows in the write
  // A write failure returns nullopt, so a call never hands out an id it did not store.
  if (!sources.write(path, fresh)) return std::nullopt;
  return fresh;
}

std::string hash_id(std::string_view raw) {
  std::string input(MACHINE_ID_PREFIX);
  // Trimming here as well makes " abc\n" and "abc" hash to the same value.
  input += text::trim(raw);
  return release::sha256_hex(input);
}

}  // namespace qel::machineid
