// The pseudo-terminal layer: a terminal of a size with a master side that
// we drive and a slave side that a child runs on.
// Owns: opening, resizing, starting a command on the slave side, the output
// reader and input writer of the master side. Does not own: locking or who
// reads and writes (term/surface.h), process handling (platform/spawn.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/spawn.h"
#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
};

// A blocking byte source of the child's output. Once no process holds the
// slave side any more it reports end of stream (0), after every byte
// written before that has been read.
class PtyReader {
 public:
  explicit PtyReader(Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] IoResult<std::size_t> read(std::span<std::byte> buf);
  // Waits up to `limit` for output (or the end of the stream) to be there
  // to read; false when none came.
  [[nodiscard]] bool wait_readable(std::chrono::microseconds limit) const;

 private:
  Fd fd_;
};

// A byte sink feeding the child's input.
class PtyWriter {
 public:
  explicit PtyWriter(Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] IoResult<void> write_all(std::span<const std::byte> bytes);
  // Writes what the terminal takes at once, never waiting: the count
  // written, 0 when its input is full. The caller holds the only writer.
  [[nodiscard]] IoResult<std::size_t> write_now(std::span<const std::byte> bytes);
  // Writes go straight to the terminal; nothing is buffered here.
  [[nodiscard]] IoResult<void> flush() { return {}; }

 private:
  Fd fd_;
};

// The master side. The terminal closes once it and every reader and writer
// cloned from it are released; the kernel then hangs up the child's session.
class PtyMaster {
 public:
  explicit PtyMaster(Fd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] IoResult<void> resize(PtySize size);
  [[nodiscard]] IoResult<PtyReader> clone_reader() const;
  // Only once per master.
  [[nodiscard]] IoResult<PtyWriter> take_writer();

 private:
  Fd fd_;
  bool writer_taken_ = false;
};

// The slave side: held only until the child is started on it.
class PtySlave {
 public:
  explicit PtySlave(Fd fd) : fd_(std::move(fd)) {}
  // Starts the command as a new session leader with this terminal as its
  // controlling terminal and standard streams; kills reach its group.
  [[nodiscard]] IoResult<Child> spawn(const Command& command) const;

 private:
  Fd fd_;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// Opens a terminal of `size`; both sides are close-on-exec.
[[nodiscard]] IoResult<PtyPair> open_pty(PtySize size);

}  // namespace qel::platform
