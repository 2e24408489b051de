// Pipe I/O for talking to a child process over its standard streams: whole
// writes that survive a reader that went away (no SIGPIPE), bounded in time
// when the descriptor is non-blocking, and line reads.
// Owns: those reads and writes. Does not own: starting the child
// (platform/spawn.h) or the pipes themselves (pipe_cloexec there).
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform {

// write_all for a pipe whose reader may be gone: a closed reader gives an
// EPIPE error on the calling thread instead of a process-wide SIGPIPE.
[[nodiscard]] IoResult<void> write_all_pipe(int fd, std::span<const std::byte> buf);
// The same for a non-blocking descriptor, waiting at most `max_wait` in all
// for the reader to make room; running out is ErrorKind::TimedOut, with the
// bytes written so far left in the pipe.
[[nodiscard]] IoResult<void> write_all_pipe(int fd, std::span<const std::byte> buf,
                                            std::chrono::milliseconds max_wait);

// Puts a descriptor into non-blocking mode.
[[nodiscard]] IoResult<void> set_nonblocking(int fd);

// Reads one line (without its "\n") from a descriptor, keeping what was read
// past it for the next call; nullopt at end of input (a last line without
// "\n" is still given).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  [[nodiscard]] IoResult<std::optional<std::string>> next_line();

 private:
  int fd_;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace qel::platform
