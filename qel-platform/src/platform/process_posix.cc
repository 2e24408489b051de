/*
 * Starts a program with pipes on its standard input and output, then talks to it, waits for it or
 * kills it. ChildProcess::spawn builds every path, argument and signal setting before fork.
 * exec_child then moves the pipe ends onto 0 and 1, and if no exec succeeds it sends its errno
 * through a close-on-exec status pipe, which the parent reads until exec closes it. status_ caches
 * the reaped status; kill, try_wait and wait all check it first, and the destructor kills and
 * reaps a child not yet waited for. write_all_pipe and LineReader move bytes through such pipes.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

extern char** environ;

namespace qel::platform {

// Each accessor decodes the raw waitpid word; code() means something only when exited() is true,
// and signal() only when signaled() is.
bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

namespace {

// A close-on-exec pipe whose ends sit above 2, so the child's dup2 onto 0 and
// 1 can never clobber an end it still needs (the broker may run with 0 or 1
// closed).
IoResult<std::pair<Fd, Fd>> high_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno, "pipe"));
  // Worked case: with 0 closed, pipe2 may return 0 and 3; the end at 0 is copied to the lowest
  // free descriptor from 3 up and the copy replaces it, while the end at 3 is kept as is.
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(IoError::from_errno(errno, "fcntl"));
    end.reset(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

// The paths to try, in order, as execvp would; computed before fork because
// the child may not allocate.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry stands for the current folder, so the bare name is used: for PATH
    // "/usr/bin::/bin" and "sh" the list is "/usr/bin/sh", "sh", "/bin/sh".
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// Returns the raw status of this one child, retrying interrupted waits; any other failure becomes
// an error with errno.
IoResult<ExitStatus> waitpid_blocking(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return ExitStatus{status};
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno, "waitpid"));
  }
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void exec_child(int in_fd, int out_fd, int status_fd, char* const* candidates,
                             std::size_t n_candidates, char* const* argv, char* const* envp,
                             const sigset_t* empty_mask, const struct sigaction* default_action) {
  // The forking thread's mask and an ignored SIGPIPE would otherwise reach the program.
  ::sigprocmask(SIG_SETMASK, empty_mask, nullptr);
  ::sigaction(SIGPIPE, default_action, nullptr);
  int err = 0;
  // The copies at 0 and 1 are not close-on-exec, so they survive exec while the pipe originals
  // close; stderr stays as inherited.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0) {
    err = errno;
  } else {
    // Anything opened elsewhere without close-on-exec still stays behind.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Only EACCES, ENOENT and ENOTDIR move on to the next candidate; any other error ends the
    // search with that error.
    bool saw_eacces = false;
    for (std::size_t i = 0; i < n_candidates; ++i) {
      ::execve(candidates[i], argv, envp);
      err = errno;
      if (err == EACCES) {
        saw_eacces = true;
      } else if (err != ENOENT && err != ENOTDIR) {
        break;
      }
    }
    // A refusal outranks a later miss: if one candidate gave EACCES and the last gave ENOENT,
    // EACCES is reported.
    if (saw_eacces && (err == ENOENT || err == ENOTDIR)) err = EACCES;
  }
  // The errno goes out as raw bytes, looping over short or interrupted writes; the parent treats
  // any bytes at all as failure.
  const char* p = reinterpret_cast<const char*>(&err);
  std::size_t left = sizeof err;
  while (left > 0) {
    ssize_t n = ::write(status_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

}  // namespace

IoResult<ChildProcess> ChildProcess::spawn(const std::string& program, std::span<const std::string> args) {
  // An empty name fails at once with ENOENT, without forking.
  if (program.empty()) return std::unexpected(IoError::from_errno(ENOENT));

  // Everything the child needs is built here, before fork.
  std::vector<std::string> candidates = exec_candidates(program);
  std::vector<char*> candidate_ptrs;
  for (auto& c : candidates) candidate_ptrs.push_back(c.data());
  std::vector<std::string> argv_store;
  // argv[0] is the name as the caller gave it, not the resolved path.
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);

  auto in = high_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = high_pipe();
  if (!out) return std::unexpected(out.error());
  auto status = high_pipe();
  if (!status) return std::unexpected(status.error());

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::from_errno(errno, "fork"));
  if (pid == 0) {
    exec_child(in->first.get(), out->second.get(), status->second.get(), candidate_ptrs.data(),
               candidate_ptrs.size(), argv.data(), environ, &empty_mask, &default_action);
  }

  // Parent: drop the child's ends, then learn whether exec worked. The status
  // pipe closes at a successful exec (close-on-exec) and carries errno otherwise.
  in->first.reset();
  out->second.reset();
  // Without this reset the read below would never see end of file, because the parent's own write
  // end would keep the pipe open.
  status->second.reset();
  int child_errno = 0;
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(status->first.get(), reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof child_errno) break;
  }
  // The child calls _exit right after reporting, so it is reaped here; a partial errno is replaced
  // by EIO.
  if (got > 0) {
    (void)waitpid_blocking(pid);
    if (got != sizeof child_errno) child_errno = EIO;
    return std::unexpected(IoError::from_errno(child_errno));
  }
  return ChildProcess(pid, std::move(in->second), std::move(out->first));
}

// The source is left with pid -1 and no status, so its destructor finds nothing to reap.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this handle already owns is killed and reaped before the other one is taken over.
    reap_on_drop();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap_on_drop(); }

void ChildProcess::reap_on_drop() {
  if (pid_ <= 0 || status_) return;
  // stdin is closed first, then SIGKILL and a blocking wait, so the drop blocks only until the
  // kill lands and leaves no zombie.
  stdin_.reset();
  (void)kill();
  (void)wait();
}

IoResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) {
      status_ = ExitStatus{status};
      return status_;
    }
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno, "waitpid"));
  }
}

IoResult<void> ChildProcess::kill() {
  // Once reaped the pid may belong to another process, so a stored status turns kill into a no-op
  // that succeeds.
  if (status_ || pid_ <= 0) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::from_errno(errno, "kill"));
  return {};
}

IoResult<ExitStatus> ChildProcess::wait() {
  // Later calls return the stored status without another waitpid, which would fail with ECHILD.
  if (status_) return *status_;
  stdin_.reset();  // a child blocked reading its input must be able to finish
  auto st = waitpid_blocking(pid_);
  if (st) status_ = *st;
  return st;
}

namespace {

IoResult<void> write_all_pipe_impl(int fd, std::span<const std::byte> buf,
                                   std::optional<std::chrono::milliseconds> max_wait) {
  // Block SIGPIPE on this thread only; a SIGPIPE raised by our write stays
  // pending and is taken off again below, so no other thread ever sees it.
  sigset_t pipe_set, old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE already pending before the call is not ours to take off, so it is remembered and
  // left alone.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  const auto deadline = std::chrono::steady_clock::now() + max_wait.value_or(std::chrono::milliseconds(0));
  IoResult<void> result;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && max_wait) {
      // Rounding up keeps a remaining 0.4 ms from becoming a 0 ms poll that gives up early; it
      // becomes 1 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result = io_error(ErrorKind::TimedOut, "timed out writing to pipe");
        break;
      }
      struct pollfd p {fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) {
        result = std::unexpected(IoError::from_errno(errno, "poll"));
        break;
      }
      continue;
    }
    if (err == EPIPE && !was_pending) {
      const struct timespec zero {};
      // A zero timeout only takes the pending SIGPIPE off, retrying if interrupted; it never
      // waits.
      while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    result = std::unexpected(IoError::from_errno(err));
    break;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

}  // namespace

IoResult<void> write_all_pipe(int fd, std::span<const std::byte> buf) {
  return write_all_pipe_impl(fd, buf, std::nullopt);
}

IoResult<void> write_all_pipe(int fd, std::span<const std::byte> buf, std::chrono::milliseconds max_wait) {
  return write_all_pipe_impl(fd, buf, max_wait);
}

IoResult<void> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(IoError::from_errno(errno, "fcntl"));
  }
  return {};
}

// Each call returns one line without its newline, an empty optional at end of stream, or the read
// error; bytes past the newline stay in pending_ for the next call.
IoResult<std::optional<std::string>> LineReader::next_line() {
  for (;;) {
    std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (eof_) {
      // At end of stream a final unterminated line is returned once: "x\nlast" yields "x", "last",
      // then an empty optional.
      if (pending_.empty()) return std::optional<std::string>{};
      return std::exchange(pending_, std::string());
    }
    char chunk[4096];
    auto n = read_some(fd_, std::as_writable_bytes(std::span(chunk)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      pending_.append(chunk, *n);
    }
  }
}

}  // namespace qel::platform
