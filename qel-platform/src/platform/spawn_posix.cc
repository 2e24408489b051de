#include "platform/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace qel::platform {

// ---- Command -----------------------------------------------------------

Command::Command(std::string program) : program_(std::move(program)) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env_.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::cwd(std::string folder) {
  cwd_ = std::move(folder);
  return *this;
}

Command& Command::env(std::string key, std::string value) {
  for (auto& [k, v] : env_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  env_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::optional<std::string> Command::env_value(const std::string& key) const {
  for (const auto& [k, v] : env_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- Child and Killer --------------------------------------------------

namespace detail {
// One started child. `mu` guards `status`: the child counts as reaped once
// it is set, and a kill only goes out while it is unset. A reaped child's
// zombie is gone only under `mu`, so its id cannot be reused while a kill
// holds the lock. A blocked wait does not hold `mu` (it waits without
// reaping first).
struct ChildState {
  pid_t pid = -1;
  bool group = false;  // leads its own process group
  std::mutex mu;
  std::optional<ExitStatus> status;
};
}  // namespace detail

namespace {

ExitStatus decode_status(int raw) {
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    return ExitStatus{static_cast<std::uint32_t>(128 + sig), sig};
  }
  return ExitStatus{static_cast<std::uint32_t>(WEXITSTATUS(raw)), 0};
}

// Reaps under the state lock. `flags` is 0 or WNOHANG.
IoResult<std::optional<ExitStatus>> reap_locked(detail::ChildState& st, int flags) {
  if (st.status) return st.status;
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(st.pid, &raw, flags);
    if (r == st.pid) {
      st.status = decode_status(raw);
      return st.status;
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno, "waitpid"));
  }
}

IoResult<ExitStatus> wait_state(detail::ChildState& st) {
  {
    std::lock_guard lock(st.mu);
    if (st.status) return *st.status;
  }
  // Block until it has exited, leaving the zombie in place for the reap below.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECHILD) break;  // reaped meanwhile by try_wait; the status is stored
    return std::unexpected(IoError::from_errno(errno, "waitid"));
  }
  std::lock_guard lock(st.mu);
  auto r = reap_locked(st, 0);
  if (!r) return std::unexpected(r.error());
  return **r;
}

}  // namespace

IoResult<void> Killer::terminate() const {
  if (!state_) return io_error(ErrorKind::Other, "no child to terminate");
  std::lock_guard lock(state_->mu);
  if (state_->status) return {};
  pid_t target = state_->group ? -state_->pid : state_->pid;
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH) {
    return std::unexpected(IoError::from_errno(errno, "kill"));
  }
  return {};
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  auto st = std::move(state_);
  if (!st) return;
  {
    std::lock_guard lock(st->mu);
    if (st->status) return;
    if (auto r = reap_locked(*st, WNOHANG); r && *r) return;
  }
  // Still running: let a thread of its own reap it whenever it ends.
  try {
    std::thread([st] { (void)wait_state(*st); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the zombie stays until we exit.
  }
}

std::uint32_t Child::id() const { return state_ ? static_cast<std::uint32_t>(state_->pid) : 0; }

IoResult<ExitStatus> Child::wait() {
  if (!state_) return io_error(ErrorKind::Other, "no child to wait for");
  return wait_state(*state_);
}

IoResult<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return io_error(ErrorKind::Other, "no child to wait for");
  std::lock_guard lock(state_->mu);
  return reap_locked(*state_, WNOHANG);
}

// ---- spawn -------------------------------------------------------------

namespace {

// What the child reports through the status pipe when it cannot go on.
enum class Stage : int { Session, Terminal, Stdio, Cwd, Exec };

struct Report {
  int stage;
  int err;
};

// Everything the child touches, built before fork: the child then only
// reads these arrays.
struct Prepared {
  std::vector<std::string> candidates;  // exec paths to try, in order
  std::vector<std::string> argv_store;
  std::vector<std::string> envp_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int max_fd = 1024;  // fallback bound when close_range is missing
};

Prepared prepare(const Command& command) {
  Prepared p;
  const std::string& program = command.program();
  if (program.find('/') != std::string::npos) {
    p.candidates.push_back(program);
  } else if (!program.empty()) {
    // The PATH the child will see, as execvp would search it.
    std::string path = command.env_value("PATH").value_or("/bin:/usr/bin");
    std::size_t start = 0;
    for (;;) {
      std::size_t end = path.find(':', start);
      std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      p.candidates.push_back(dir.empty() ? program : dir + "/" + program);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  p.argv_store.push_back(program);
  for (const auto& a : command.args()) p.argv_store.push_back(a);
  for (const auto& [k, v] : command.environment()) p.envp_store.push_back(k + "=" + v);
  for (auto& s : p.argv_store) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.envp_store) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    p.max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  }
  return p;
}

[[noreturn]] void child_fail(int status_fd, Stage stage, int err) {
  Report r{static_cast<int>(stage), err};
  ssize_t n;
  do {
    n = ::write(status_fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Moves a descriptor above 2 so the dup2 onto 0..2 cannot clobber it.
int lift(int fd) { return fd < 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_main(const Prepared& p, const Command& command, const SpawnOptions& o,
                             int status_fd) {
  // Our handlers and mask mean nothing to the new program.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  status_fd = lift(status_fd);
  if (status_fd < 0) ::_exit(127);
  if (o.new_session && ::setsid() < 0) child_fail(status_fd, Stage::Session, errno);
  if (o.new_session && o.controlling_tty >= 0 && ::ioctl(o.controlling_tty, TIOCSCTTY, 0) < 0) {
    child_fail(status_fd, Stage::Terminal, errno);
  }
  const int wanted[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = lift(wanted[i]);
    if (wanted[i] >= 0 && lifted[i] < 0) child_fail(status_fd, Stage::Stdio, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) child_fail(status_fd, Stage::Stdio, errno);
  }
  if (command.working_folder() && ::chdir(command.working_folder()->c_str()) < 0) {
    child_fail(status_fd, Stage::Cwd, errno);
  }
  // Nothing of ours above 2 survives exec, whoever opened it and how.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.max_fd; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // As execvp: go past missing entries, and report a refused one over them.
  bool refused = false;
  for (const auto& c : p.candidates) {
    ::execve(c.c_str(), p.argv.data(), p.envp.data());
    int err = errno;
    if (err == EACCES) {
      refused = true;
      continue;
    }
    if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT) continue;
    child_fail(status_fd, Stage::Exec, err);
  }
  child_fail(status_fd, Stage::Exec, refused ? EACCES : ENOENT);
}

IoError report_error(const Command& command, const Report& r) {
  switch (static_cast<Stage>(r.stage)) {
    case Stage::Session: return IoError::from_errno(r.err, "failed to start a new session");
    case Stage::Terminal: return IoError::from_errno(r.err, "failed to set the controlling terminal");
    case Stage::Stdio: return IoError::from_errno(r.err, "failed to set up standard streams");
    case Stage::Cwd:
      return IoError::from_errno(r.err, fmt::format("failed to enter {}", command.working_folder().value_or("")));
    case Stage::Exec: return IoError::from_errno(r.err, command.program());
  }
  return IoError::from_errno(r.err, command.program());
}

}  // namespace

IoResult<std::pair<Fd, Fd>> pipe_cloexec() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno, "pipe"));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

IoResult<Child> spawn(const Command& command, const SpawnOptions& options) {
  if (command.program().empty()) return std::unexpected(IoError::from_errno(ENOENT, "empty program name"));
  Prepared prepared = prepare(command);
  auto status = pipe_cloexec();
  if (!status) return std::unexpected(status.error());
  auto [status_read, status_write] = std::move(*status);

  // No handler of ours may run in the child before it resets them.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) child_main(prepared, command, options, status_write.get());
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(IoError::from_errno(fork_errno, "fork"));

  auto state = std::make_shared<detail::ChildState>();
  state->pid = pid;
  state->group = options.new_session;
  Child child(state);

  status_write.reset();
  Report report{};
  std::size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(status_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return child;  // exec closed the pipe: the program runs
  (void)child.wait();          // it exits at once; reap it here
  if (got < sizeof report) return io_error(ErrorKind::Other, fmt::format("{}: the child failed to start", command.program()));
  return std::unexpected(report_error(command, report));
}

}  // namespace qel::platform
