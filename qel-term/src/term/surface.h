// A surface: one program running in a pseudo terminal of a size, with the
// handles to feed it input, resize it, take its output side, kill it and
// wait for it. Owns: the order in which the terminal layer is driven, the
// locks around its handles and the mapping of failures to SurfaceError.
// Does not own: reading the output (term/reader.h) or sessions (broker).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pty.h"
#include "platform/spawn.h"
#include "proto/error.h"

namespace qel {

struct SurfaceSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;   // always 0 in this system
  std::uint16_t pixel_height = 0;  // always 0 in this system

  static SurfaceSize make(std::uint16_t rows, std::uint16_t cols) { return {rows, cols, 0, 0}; }
  platform::PtySize to_pty_size() const { return {rows, cols, pixel_width, pixel_height}; }
  bool operator==(const SurfaceSize&) const = default;
};

class SurfaceError {
 public:
  enum class Kind { Open, Spawn, Io, WriterTaken, ReaderTaken };

  static SurfaceError open(std::string layer_text) { return {Kind::Open, std::move(layer_text), {}}; }
  static SurfaceError spawn(std::string layer_text) { return {Kind::Spawn, std::move(layer_text), {}}; }
  static SurfaceError io(IoError error) { return {Kind::Io, {}, std::move(error)}; }
  static SurfaceError writer_taken() { return {Kind::WriterTaken, {}, {}}; }
  static SurfaceError reader_taken() { return {Kind::ReaderTaken, {}, {}}; }

  Kind kind() const { return kind_; }
  // The layer's failure text (Open, Spawn).
  const std::string& layer_text() const { return layer_text_; }
  // The I/O error (Io).
  const IoError& io_error() const { return io_; }
  // The display text, e.g. "failed to open a pty: {}".
  std::string text() const;

 private:
  SurfaceError(Kind kind, std::string layer_text, IoError io)
      : kind_(kind), layer_text_(std::move(layer_text)), io_(std::move(io)) {}
  Kind kind_;
  std::string layer_text_;
  IoError io_;
};

template <class T>
using SurfaceResult = std::expected<T, SurfaceError>;

// The input side of a surface, shared with the output reader thread: every
// write to the child's input, from either, happens under `mu`, so a
// cursor-position reply never lands inside one input write.
struct SurfaceWriter {
  explicit SurfaceWriter(platform::PtyWriter w) : out(std::move(w)) {}
  std::mutex mu;
  platform::PtyWriter out;  // guarded by mu
};

class Surface {
  struct Token {};

 public:
  // Resolves `program` (winprog::launch_spec), puts the leading arguments
  // before `args`, sets the env pairs in order over our own environment and
  // starts it in a terminal of `size`.
  [[nodiscard]] static SurfaceResult<std::shared_ptr<Surface>> launch(
      std::string_view program, std::span<const std::string> args, SurfaceSize size,
      const std::optional<std::string>& cwd, std::span<const std::pair<std::string, std::string>> env);
  // Opens a terminal of `size` and starts `command` in it.
  [[nodiscard]] static SurfaceResult<std::shared_ptr<Surface>> spawn(const platform::Command& command,
                                                                     SurfaceSize size);

  // Writes all bytes to the child's input, then flushes (writer lock).
  [[nodiscard]] SurfaceResult<void> write(std::span<const std::byte> bytes);
  // master lock
  [[nodiscard]] SurfaceResult<void> resize(SurfaceSize size);
  std::optional<std::uint32_t> pid() const { return pid_; }
  // The output side, once (reader lock).
  [[nodiscard]] SurfaceResult<platform::PtyReader> take_reader();
  std::shared_ptr<SurfaceWriter> writer() const { return writer_; }
  // Ends the child and what it started; succeeds also on an exited child
  // and never waits for a blocked wait (killer lock).
  [[nodiscard]] SurfaceResult<void> kill();
  // Blocks until the child exits (child lock, held the whole time).
  [[nodiscard]] SurfaceResult<platform::ExitStatus> wait();

  Surface(Token, std::optional<std::uint32_t> pid, std::shared_ptr<SurfaceWriter> writer,
          platform::PtyMaster master, platform::Child child, platform::Killer killer,
          platform::PtyReader reader);

 private:
  // Five independent locks; no operation takes two of them.
  const std::optional<std::uint32_t> pid_;  // set before the surface is shared
  const std::shared_ptr<SurfaceWriter> writer_;
  std::mutex master_mu_;
  platform::PtyMaster master_;  // guarded by master_mu_; keeps the terminal open
  std::mutex child_mu_;
  platform::Child child_;  // guarded by child_mu_
  std::mutex killer_mu_;
  platform::Killer killer_;  // guarded by killer_mu_
  std::mutex reader_mu_;
  std::optional<platform::PtyReader> reader_;  // guarded by reader_mu_; present until taken
};

}  // namespace qel
