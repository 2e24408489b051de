// Whole-file replacement: contents go to "<name>.tmp" beside the target and a
// rename moves them over it, so readers see the old or the new file, never a
// torn one. Owns: the temporary name, the rename retry rule. Does not own:
// folders (never created here) or locking between writers (callers' job).
//
// New files are created 0600: the identity folder holds subnet seeds.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fs.h"
#include "proto/error.h"

namespace qel::atomic {

inline constexpr int RENAME_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds BACKOFF_CAP{50};

using RenameFn = std::function<IoResult<void>(const std::filesystem::path& from, const std::filesystem::path& to)>;
using PauseFn = std::function<void(std::chrono::milliseconds)>;

// The two operating-system steps that tests replace to drive the retry path.
struct Ops {
  RenameFn rename;
  PauseFn pause;
};
[[nodiscard]] const Ops& system_ops();

// The temporary file used for a target: "<file name>.tmp" in the same folder;
// "epoch.tmp" when the target has no file name or it is not valid UTF-8.
[[nodiscard]] std::filesystem::path temp_path(const std::filesystem::path& target);

[[nodiscard]] IoResult<void> write(const std::filesystem::path& target, std::string_view contents);
[[nodiscard]] IoResult<void> write(const std::filesystem::path& target, std::string_view contents, const Ops& ops);

// The same for the file `name` in a folder held open: neither the file nor
// its temporary is followed when it is a link (platform::fs::Dir). The
// temporary's open waits out another process's lease on it until `until` at
// most (platform::fs::OpenDeadline); write() waits as a plain open would.
[[nodiscard]] IoResult<void> write_in(const platform::fs::Dir& dir, const std::string& name, std::string_view contents,
                                      platform::fs::OpenDeadline until = {});

[[nodiscard]] IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);
[[nodiscard]] IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                               const Ops& ops);

// Worth another rename? With an OS code: exactly the "access denied" and
// "in use" codes (EACCES, EPERM, EBUSY, ETXTBSY). Without one: exactly when
// the kind is PermissionDenied.
[[nodiscard]] bool is_transient(const IoError& error);

// Pause before attempt n + 1: min(2 * n, 50) ms.
[[nodiscard]] std::chrono::milliseconds backoff(int attempt);

// Runs op until it succeeds, fails with a non-transient error, or has failed
// max_attempts times; pauses backoff(n) after the n-th transient failure.
template <class Op>
[[nodiscard]] auto retry(int max_attempts, Op&& op, const PauseFn& pause) -> decltype(op()) {
  int failures = 0;
  for (;;) {
    auto result = op();
    if (result) return result;
    ++failures;
    if (failures >= max_attempts || !is_transient(result.error())) return result;
    pause(backoff(failures));
  }
}

template <class Op>
[[nodiscard]] auto retry(int max_attempts, Op&& op) -> decltype(op()) {
  return retry(max_attempts, std::forward<Op>(op), system_ops().pause);
}

}  // namespace qel::atomic
