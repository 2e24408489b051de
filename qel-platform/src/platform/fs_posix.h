// The one POSIX open behind every file this module reads, writes or locks
// whole: fs_posix.cc and file_lock_posix.cc share it so that both refuse
// the same things with the same words. Not for other modules.
#pragma once

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform::fs {

// Opens `name` in the folder `dir` (AT_FDCWD: a path) with `flags`, created
// owner-only (0600) under O_CREAT, without ever waiting on what was put
// there: anything but a regular file (a FIFO, a socket, a device, a folder
// opened for reading) is refused at once, ErrorKind::InvalidData
// "{refusing}: not a regular file". A regular file under another process's
// lease is opened again after short pauses until the lease is gone, or until
// `until` has passed: ErrorKind::TimedOut "{refusing}: held by another" (see
// OpenDeadline in fs.h). Other failures "{opening}: {system text}". The
// handle comes back blocking, like that of a plain open.
[[nodiscard]] IoResult<Fd> open_regular_at(int dir, const char* name, int flags, const std::string& opening,
                                           const std::string& refusing, OpenDeadline until);

}  // namespace qel::platform::fs
