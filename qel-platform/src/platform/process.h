// Child processes with piped standard input and output and inherited standard
// error: start, process id, try-wait, kill, wait.
// Owns: the fork/exec sequence and the reaping of the child. Does not own:
// what is written to or read from the pipes (callers take the descriptors).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform {

// A wait status as waitpid reports it.
struct ExitStatus {
  int raw = 0;

  bool exited() const;
  int code() const;    // valid when exited()
  bool signaled() const;
  int signal() const;  // valid when signaled()
};

// One started child. Move-only. A child still unreaped when its handle is
// destroyed is killed and reaped then, so no handle leaves a zombie behind.
class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]) and the broker's environment.
  // A program without '/' is looked up in PATH (split on ':'). Every
  // descriptor the child gets besides 0, 1 and 2 is closed at exec; a failed
  // exec comes back as the error of the exec ("{program}: {os text}" is left
  // to the caller), with no child left running.
  [[nodiscard]] static IoResult<ChildProcess> spawn(const std::string& program,
                                                    std::span<const std::string> args = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's ends of the child's standard input (write) and output
  // (read); each can be taken once, later calls give an invalid Fd.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }

  // The status when the child has exited (and is now reaped), nullopt while
  // it runs.
  [[nodiscard]] IoResult<std::optional<ExitStatus>> try_wait();
  // SIGKILL; a no-op once the child is reaped (its pid may be reused).
  [[nodiscard]] IoResult<void> kill();
  // Blocks until the child exits; reaps it.
  [[nodiscard]] IoResult<ExitStatus> wait();

  bool reaped() const { return status_.has_value(); }

 private:
  ChildProcess(pid_t pid, Fd in, Fd out) : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}
  void reap_on_drop();

  pid_t pid_ = -1;
  Fd stdin_;
  Fd stdout_;
  std::optional<ExitStatus> status_;
};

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

// Reads one line (without its "\n") from a descriptor through a caller-owned
// buffer; nullopt at end of input (a last line without "\n" is still given).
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
