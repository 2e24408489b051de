// File-system calls with the operating system's rules behind them: files and
// folders created owner-only, reads that never block on what is not a
// regular file, opens that wait out another process's lease on a regular
// one, names that are never silently replaced, folders held open whose names
// are never followed as links. Owns: the calls and the texts of their errors
// ("{verb} {path}: {system text}"). Does not own: file formats, temporary
// names, rename retries or setting files aside (store/atomic.h,
// store/fsutil.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform {
class FileLock;
}  // namespace qel::platform

namespace qel::platform::fs {

// Every call below that opens a file whole (reads, writes, locks, appends)
// opens it without waiting, so that a FIFO or a device put at its name is
// refused at once. A regular file on which another process of this user
// holds a lease (fcntl F_SETLEASE: a file server, a cache) refuses such an
// open too, while the kernel tells the holder to let go; the open is then
// tried again after short pauses (1 ms, doubling to 20 ms) until the holder
// has let go, or the kernel has broken the lease itself after
// /proc/sys/fs/lease-break-time (45 s by default), as a plain open would
// wait. An OpenDeadline bounds that wait: once it has passed, the open fails
// with ErrorKind::TimedOut "{verb} {path}: held by another", the verb of the
// call's "not a regular file" text. std::nullopt: no bound of our own.
using OpenDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline `wait` from now; none without a wait.
[[nodiscard]] OpenDeadline deadline_after(std::optional<std::chrono::milliseconds> wait);

// Creates `path` owner-only (0600), or truncates it, and writes `contents`
// whole. Anything but a regular file is refused at once without being
// written ("write {path}: not a regular file", InvalidData). Errors "create
// {path}", "write {path}", "close {path}".
[[nodiscard]] IoResult<void> write_private_file(const std::filesystem::path& path, std::string_view contents);

// The whole file as bytes. Anything but a regular file (a FIFO, a device, a
// folder) is refused at once without being read ("read {path}: not a
// regular file", InvalidData). Errors "open {path}", "read {path}".
[[nodiscard]] IoResult<std::string> read_regular_file(const std::filesystem::path& path);

// Whether `path` names a regular file (links followed); false on any error.
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);

// `path` opened for appending, created owner-only (0600) when missing; the
// caller closes it with fclose. The error carries only the system's text
// and code.
[[nodiscard]] IoResult<std::FILE*> open_private_append(const std::filesystem::path& path);

// Creates the folder with every missing ancestor, each owner-only (0700). An
// existing folder is fine; an existing other file is ENOTDIR. Error
// "create folder {the first part that failed}".
[[nodiscard]] IoResult<void> create_private_dirs(const std::filesystem::path& dir);

// Makes an existing folder owner-only (0700); failures are ignored, as for a
// folder the user chose to share.
void restrict_to_owner(const std::filesystem::path& dir);

// Moves `from` over `to`, replacing it. Error "rename {from} -> {to}".
[[nodiscard]] IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);

// A second name `to` for the file `from`; never replaces an existing `to`
// (os_code EEXIST). The errors carry only the system's text and code: the
// caller says what it was doing.
[[nodiscard]] IoResult<void> link(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the name `path` (not a folder). The errors carry only the
// system's text and code.
[[nodiscard]] IoResult<void> unlink(const std::filesystem::path& path);

// A folder held open. The calls on it take a single file name in it (no
// "/"), never follow that name when it is a link, and reach the folder the
// handle holds: swapping a folder on the way for a link after it was opened
// moves none of them elsewhere. Their error texts name the path the folder
// was reached by, joined with the name, as the calls above do.
class Dir {
 public:
  // The folder at `path`, links on the way followed. Error "open {path}".
  [[nodiscard]] static IoResult<Dir> open(const std::filesystem::path& path);

  // The folder `relative` below this one, opened one part at a time without
  // following a link ("." and empty parts are skipped). A part that is a
  // link: ErrorKind::InvalidData "open {path}: a link, not followed"; an
  // absolute `relative` or a ".." part: ErrorKind::InvalidData "open {path}:
  // leaves {this folder}". Otherwise error "open {path}" (path: up to the
  // part that failed).
  [[nodiscard]] IoResult<Dir> open_below(const std::filesystem::path& relative) const;

  const std::filesystem::path& path() const { return path_; }

  // As the path calls of the same names, for `name` in this folder; the open
  // waits out a lease until `until` at most (see OpenDeadline).
  [[nodiscard]] IoResult<std::string> read_regular_file(const std::string& name, OpenDeadline until = {}) const;
  [[nodiscard]] IoResult<void> write_private_file(const std::string& name, std::string_view contents,
                                                  OpenDeadline until = {}) const;
  [[nodiscard]] IoResult<void> rename(const std::string& from, const std::string& to) const;
  [[nodiscard]] IoResult<void> unlink(const std::string& name) const;

 private:
  friend class qel::platform::FileLock;  // opens its lock file in the folder
  Dir(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // The name as the system takes it; one that is not a single file name
  // ("", ".", "..", or with a "/") is a caller's fault.
  const char* checked(const std::string& name) const;

  Fd fd_;
  std::filesystem::path path_;
};

// An append-only file kept open by its one writer (a journal): only a
// regular file will do, each record goes out whole and is forced to disk,
// and the file can be cut back to its last whole record.
class AppendFile {
 public:
  // Opens `path` for appending, creating it owner-only (0600) when missing,
  // without ever blocking on a FIFO or a device put there. Errors "{path}:
  // {system text}", or "{path}: not a regular file" (InvalidData), a FIFO
  // without a reader included.
  [[nodiscard]] static IoResult<AppendFile> open(const std::filesystem::path& path);

  // The file's length when it was opened, in bytes.
  std::uint64_t size_at_open() const { return size_at_open_; }

  // Writes all of `bytes`, then forces the file's data to disk. Errors carry
  // the system's text.
  [[nodiscard]] IoResult<void> append_synced(std::span<const std::byte> bytes) const;

  // Cuts the file to `length` bytes. Error "{path}: {system text}".
  [[nodiscard]] IoResult<void> truncate(std::uint64_t length) const;

 private:
  AppendFile(Fd fd, std::filesystem::path path, std::uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_at_open_(size) {}

  Fd fd_;
  std::filesystem::path path_;
  std::uint64_t size_at_open_ = 0;
};

}  // namespace qel::platform::fs
