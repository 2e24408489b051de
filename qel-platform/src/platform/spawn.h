// Child processes started safely from a multithreaded process: the command
// (program, arguments, working folder, environment over ours), the start
// itself, and the handles that wait for and terminate the child.
// Owns: fork/exec, exec failures reported to the caller, reaping. Does not
// own: what the child's standard streams are connected to (pty.h, callers).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform {

// What to start. A new command carries this process's environment as its
// base; env() adds to it or replaces an inherited value.
class Command {
 public:
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& cwd(std::string folder);
  Command& env(std::string key, std::string value);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::optional<std::string>& working_folder() const { return cwd_; }
  const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
  // The value the child will see for `key`, if any.
  std::optional<std::string> env_value(const std::string& key) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::vector<std::pair<std::string, std::string>> env_;  // base order, additions appended
};

// How a child ended. A child ended by a signal reports 128 + the signal
// number as its code (the shell convention), so there is always a code.
struct ExitStatus {
  std::uint32_t code = 0;
  int signal = 0;  // the ending signal, 0 for a normal exit

  bool success() const { return code == 0 && signal == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
  // Descriptors put at 0, 1, 2 in the child; -1 keeps ours.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a new session (and process group); kills reach the group.
  bool new_session = false;
  // With new_session: this terminal becomes the child's controlling terminal.
  int controlling_tty = -1;
};

namespace detail {
struct ChildState;
}

// Ends a child from any thread, also while another thread is blocked in
// Child::wait. Once the child has been reaped it does nothing, so a reused
// process id is never hit.
class Killer {
 public:
  Killer() = default;
  // SIGKILL to the child, or to its whole process group when it leads one.
  IoResult<void> terminate() const;

 private:
  friend class Child;
  explicit Killer(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChildState> state_;
};

// A started child. Dropping a child that was never waited for leaves a
// detached thread behind that reaps it, so no zombie stays.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept;
  ~Child();

  std::uint32_t id() const;
  // Blocks until the child has exited; returns the status (also on later calls).
  [[nodiscard]] IoResult<ExitStatus> wait();
  // The status when the child has exited, else nothing; never blocks.
  [[nodiscard]] IoResult<std::optional<ExitStatus>> try_wait();
  Killer killer() const { return Killer(state_); }

 private:
  friend IoResult<Child> spawn(const Command&, const SpawnOptions&);
  explicit Child(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<detail::ChildState> state_;
};

// Starts the command. A program without "/" is looked for in the PATH the
// child will see. Everything is prepared before fork; the child only makes
// async-signal-safe calls, marks every inherited descriptor above 2
// close-on-exec, and reports a failure before or in exec through a status
// pipe: the result is then an error with the OS text and the child is reaped.
[[nodiscard]] IoResult<Child> spawn(const Command& command, const SpawnOptions& options);

// A pipe whose both ends are close-on-exec: {read end, write end}.
[[nodiscard]] IoResult<std::pair<Fd, Fd>> pipe_cloexec();

}  // namespace qel::platform
