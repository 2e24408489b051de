/*
 * Builds a Surface and maps every layer failure to a SurfaceError. launch turns a program,
 * arguments, directory and env pairs into a Command, then hands it to spawn. spawn opens the
 * terminal, starts the child and gives up its own slave handle. It then clones the reader, takes
 * the writer and packs them all into one shared Surface. Each later method takes only the mutex of
 * the handle it uses.
 */
#include "term/surface.h"

#include <fmt/format.h>

#include "term/winprog.h"

namespace qel {

std::string SurfaceError::text() const {
  switch (kind_) {
    case Kind::Open: return fmt::format("failed to open a pty: {}", layer_text_);
    case Kind::Spawn: return fmt::format("failed to spawn a child under the pty: {}", layer_text_);
    case Kind::Io: return fmt::format("surface i/o failed: {}", io_.text);
    case Kind::WriterTaken: return "the surface writer was already taken";
    case Kind::ReaderTaken: return "the surface reader was already taken";
  }
  // Reached only if kind_ holds a value that is none of the five kinds.
  return "surface error";
}

namespace {
// Layer failures while cloning, taking and resizing travel as kind "other".
SurfaceError layer_io(const IoError& e) { return SurfaceError::io(IoError(ErrorKind::Other, e.text)); }
}  // namespace

Surface::Surface(Token, std::optional<std::uint32_t> pid, std::shared_ptr<SurfaceWriter> writer,
                 platform::PtyMaster master, platform::Child child, platform::Killer killer,
                 platform::PtyReader reader)
    : pid_(pid),
      writer_(std::move(writer)),
      master_(std::move(master)),
      child_(std::move(child)),
      killer_(std::move(killer)),
      reader_(std::move(reader)) {}

SurfaceResult<std::shared_ptr<Surface>> Surface::launch(std::string_view program,
                                                        std::span<const std::string> args, SurfaceSize size,
                                                        const std::optional<std::string>& cwd,
                                                        std::span<const std::pair<std::string, std::string>> env) {
  winprog::LaunchSpec spec = winprog::launch_spec(program);
  platform::Command command(spec.program);
  // The spec's own arguments go before the caller's.
  for (const auto& a : spec.args) command.arg(a);
  for (const auto& a : args) command.arg(a);
  if (cwd) command.cwd(*cwd);
  for (const auto& [k, v] : env) command.env(k, v);
  return spawn(command, size);
}

SurfaceResult<std::shared_ptr<Surface>> Surface::spawn(const platform::Command& command, SurfaceSize size) {
  auto pty = platform::open_pty(size.to_pty_size());
  if (!pty) return std::unexpected(SurfaceError::open(pty.error().text));
  auto child = pty->slave.spawn(command);
  if (!child) return std::unexpected(SurfaceError::spawn(child.error().text));
  // Only the child may hold the slave side: the output ends once it is gone.
  pty->slave = platform::PtySlave(platform::Fd());
  auto reader = pty->master.clone_reader();
  if (!reader) return std::unexpected(layer_io(reader.error()));
  auto writer = pty->master.take_writer();
  if (!writer) return std::unexpected(layer_io(writer.error()));
  platform::Killer killer = child->killer();
  std::optional<std::uint32_t> pid = child->id();
  // Token is private, so code outside Surface cannot call this constructor. Surface objects come
  // only from spawn.
  return std::make_shared<Surface>(Token{}, pid, std::make_shared<SurfaceWriter>(std::move(*writer)),
                                   std::move(pty->master), std::move(*child), std::move(killer),
                                   std::move(*reader));
}

SurfaceResult<void> Surface::write(std::span<const std::byte> bytes) {
  // The reader thread sends cursor replies under this same lock, so no reply can split this write.
  std::lock_guard lock(writer_->mu);
  if (auto r = writer_->out.write_all(bytes); !r) return std::unexpected(SurfaceError::io(r.error()));
  if (auto r = writer_->out.flush(); !r) return std::unexpected(SurfaceError::io(r.error()));
  return {};
}

SurfaceResult<void> Surface::resize(SurfaceSize size) {
  std::lock_guard lock(master_mu_);
  if (auto r = master_.resize(size.to_pty_size()); !r) return std::unexpected(layer_io(r.error()));
  return {};
}

SurfaceResult<platform::PtyReader> Surface::take_reader() {
  std::lock_guard lock(reader_mu_);
  if (!reader_) return std::unexpected(SurfaceError::reader_taken());
  platform::PtyReader out = std::move(*reader_);
  // A moved-from optional still holds a value. The reset makes a second call see it empty and
  // return ReaderTaken.
  reader_.reset();
  return out;
}

SurfaceResult<void> Surface::kill() {
  std::lock_guard lock(killer_mu_);
  (void)killer_.terminate();
  return {};
}

SurfaceResult<platform::ExitStatus> Surface::wait() {
  // kill uses killer_mu_, not child_mu_, so a long wait here does not block it.
  std::lock_guard lock(child_mu_);
  auto r = child_.wait();
  if (!r) return std::unexpected(SurfaceError::io(r.error()));
  return *r;
}

}  // namespace qel
