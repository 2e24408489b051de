/*
 * Replaces whole files by writing a temporary file beside the target and renaming it over the
 * target. The rename is retried through `retry` while its errors are transient, and the temporary
 * is removed if the rename never succeeds. write() works by path, while write_in() works inside a
 * folder held open; both go through replace(). Ops lets tests substitute rename and pause;
 * write_in always uses the real pause.
 */
#include "store/atomic.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/fs.h"
#include "store/text.h"

namespace qel::atomic {

namespace fs = std::filesystem;

namespace {

// Error codes that is_transient treats as worth another rename.
constexpr std::array<int, 4> kTransientCodes = {EACCES, EPERM, EBUSY, ETXTBSY};

void os_pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The steps of a replacement, by path or in a held folder: the temporary
// written whole, moved over the target (retried), removed when it cannot be.
template <class WriteTemp, class Rename, class RemoveTemp>
IoResult<void> replace(WriteTemp&& write_temp, Rename&& rename, RemoveTemp&& remove_temp, const PauseFn& pause) {
  if (auto w = write_temp(); !w) return w;  // the temporary stays; the next write truncates it
  // At most RENAME_ATTEMPTS (10) renames: nine pauses of 2, 4, … 18 ms, 90 ms in all, before
  // giving up.
  auto renamed = retry(RENAME_ATTEMPTS, rename, pause);
  // The temporary is removed only when the rename failed; after a successful rename it has become
  // the target.
  if (!renamed) remove_temp();
  return renamed;
}

}  // namespace

const Ops& system_ops() {
  // Never destroyed: detached threads may still replace files while the
  // process runs its exit handlers.
  static const Ops* const ops = new Ops{platform::fs::rename, os_pause};
  return *ops;
}

fs::path temp_path(const fs::path& target) {
  const std::string name = target.filename().string();
  // For example, "dir/keys" gives "dir/keys.tmp", and a target ending in a separator has an empty
  // file name and gives "dir/epoch.tmp".
  const std::string tmp = (name.empty() || !text::valid_utf8(name)) ? std::string("epoch.tmp") : name + ".tmp";
  return target.parent_path() / tmp;
}

IoResult<void> write(const fs::path& target, std::string_view contents) { return write(target, contents, system_ops()); }

IoResult<void> write(const fs::path& target, std::string_view contents, const Ops& ops) {
  const fs::path tmp = temp_path(target);
  // Uses the caller's Ops for both the rename and the pauses between attempts.
  return replace([&] { return platform::fs::write_private_file(tmp, contents); },
                 [&] { return ops.rename(tmp, target); },
                 [&] {
                   std::error_code ignored;
                   fs::remove(tmp, ignored);
                 },
                 ops.pause);
}

IoResult<void> write_in(const platform::fs::Dir& dir, const std::string& name, std::string_view contents,
                        platform::fs::OpenDeadline until) {
  const std::string tmp = temp_path(name).string();
  // The temporary is named from `name` alone and lives inside the same held folder.
  return replace([&] { return dir.write_private_file(tmp, contents, until); }, [&] { return dir.rename(tmp, name); },
                 [&] { (void)dir.unlink(tmp); }, os_pause);
}

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry(from, to, system_ops());
}

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to, const Ops& ops) {
  return retry(RENAME_ATTEMPTS, [&] { return ops.rename(from, to); }, ops.pause);
}

bool is_transient(const IoError& error) {
  // When an OS code is present it alone decides, whatever the kind.
  if (error.os_code != 0) {
    return std::find(kTransientCodes.begin(), kTransientCodes.end(), error.os_code) != kTransientCodes.end();
  }
  return error.kind == ErrorKind::PermissionDenied;
}

std::chrono::milliseconds backoff(int attempt) {
  // Attempt 1 gives 2 ms and attempt 9 gives 18 ms; the 50 ms cap would only apply from attempt
  // 25, beyond RENAME_ATTEMPTS.
  return std::min(std::chrono::milliseconds(2 * attempt), BACKOFF_CAP);
}

}  // namespace qel::atomic
