// The machine id: SHA-256 (lowercase hex) of MACHINE_ID_PREFIX followed by a
// raw id that never leaves this module. The raw id is the system's machine id
// (/etc/machine-id, then /var/lib/dbus/machine-id) or, failing that, an id
// generated once and kept in <identity folder>/machine-id. Nothing is cached;
// every failure leads to the next source or to no machine id, silently.
//
// machine-id file: written as the 64 lowercase hex characters of a fresh
// public key, no line end; read as any text that is not blank when trimmed.
// A blank or non-UTF-8 file is moved aside (as the stores do) before a fresh
// id replaces it; one that cannot be read at all is left alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/error.h"

namespace qel::machineid {

// 15 ASCII bytes, the same on every machine.
inline constexpr std::string_view MACHINE_ID_PREFIX = "qel-machine-id:";
static_assert(MACHINE_ID_PREFIX.size() == 15);

// The seams tests replace: where the system's id comes from, and how the
// stored id is written (atomic::write in production).
struct Sources {
  std::function<std::optional<std::string>()> registry_guid;
  std::function<IoResult<void>(const std::filesystem::path&, std::string_view)> write;
};
[[nodiscard]] const Sources& system_sources();

[[nodiscard]] std::optional<std::string> machine_id();
[[nodiscard]] std::optional<std::string> machine_id(const Sources& sources);

// The first of /etc/machine-id and /var/lib/dbus/machine-id that reads as
// UTF-8 and is not blank, trimmed.
[[nodiscard]] std::optional<std::string> registry_guid();
[[nodiscard]] std::optional<std::string> registry_guid_from(std::span<const std::filesystem::path> files);

[[nodiscard]] std::optional<std::string> stored_id();
[[nodiscard]] std::optional<std::string> stored_id(const Sources& sources);

[[nodiscard]] std::string hash_id(std::string_view raw);

}  // namespace qel::machineid
