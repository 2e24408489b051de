// What a benchmark must not leave behind: the helper processes it starts and
// the temporary folders it makes. Each is registered while it exists and, on
// every way out (exit(), or SIGINT, SIGTERM or SIGHUP), the processes are
// killed and reaped and the folders removed. Only the process that called
// start() acts on them: a forked helper that exits leaves its parent's alone.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace benchcleanup {

namespace detail {

// Lock order: only this one. Every holder is short and never blocks but for
// the reaping of killed processes.
struct Registry {
  pid_t owner = -1;  // set once by start(), before any other thread
  std::mutex mu;
  std::vector<pid_t> pids;
  std::vector<std::filesystem::path> dirs;
};

// Never destroyed: the signal thread may clean up while statics are torn down.
inline Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

inline sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

inline void clean() {
  auto& r = registry();
  // A forked copy of the registry is not ours, and its lock may have been
  // held at the fork.
  if (r.owner != ::getpid()) return;
  std::lock_guard lock(r.mu);
  for (pid_t p : r.pids) ::kill(p, SIGKILL);
  for (pid_t p : r.pids) ::waitpid(p, nullptr, 0);  // a process not our child: at once
  r.pids.clear();
  std::error_code ec;
  for (const auto& d : r.dirs) std::filesystem::remove_all(d, ec);
  r.dirs.clear();
}

}  // namespace detail

// First thing in main, before any other thread: the stop signals are blocked
// here and so in every thread started later, and a thread of their own takes
// them, cleans up and ends the program with 128 + the signal (cleaning up
// needs locks and the heap, which a signal handler may not touch). exit()
// cleans up as well.
inline void start() {
  detail::registry().owner = ::getpid();
  const sigset_t set = detail::stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    detail::clean();
    // What was printed so far, unless a thread stopped in the middle of
    // printing holds the stream.
    for (FILE* f : {stdout, stderr}) {
      if (::ftrylockfile(f) != 0) continue;
      ::fflush_unlocked(f);
      ::funlockfile(f);
    }
    std::_Exit(128 + sig);
  }).detach();
  std::atexit(detail::clean);
}

// A process to kill (SIGKILL) on the way out, until forgotten.
inline void watch(pid_t pid) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  r.pids.push_back(pid);
}

inline void forget(pid_t pid) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  std::erase(r.pids, pid);
}

// A folder to remove on the way out, until forgotten.
inline void watch(const std::filesystem::path& dir) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  r.dirs.push_back(dir);
}

inline void forget(const std::filesystem::path& dir) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  std::erase(r.dirs, dir);
}

// Ends the program on an error's way out, without the destructors of
// statics that other threads may still be using: in the process that called
// start() what it made goes and its output is flushed first; a forked helper
// leaves its parent's things and its copies of its parent's buffers alone.
[[noreturn]] inline void leave(int status) {
  detail::clean();
  if (detail::registry().owner == ::getpid()) std::fflush(nullptr);
  std::_Exit(status);
}

// fork() for a helper process that must not outlive this one: the child is
// killed when the thread that forked it ends (fork from the main thread),
// ends at once if this process is already gone, and takes the stop signals
// like any process; this process kills it on the way out until end().
// -1 when fork failed, 0 in the child, else the child, watched.
inline pid_t fork_helper() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);
    const sigset_t set = detail::stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return 0;
  }
  if (pid > 0) watch(pid);
  return pid;
}

// Kills and reaps a watched process, and forgets it. Forgotten first: were a
// signal to come between, the child's death signal still ends it.
inline void end(pid_t pid) {
  forget(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A helper process (from fork_helper), ended when dropped unless it has been
// waited for.
class Helper {
 public:
  Helper() = default;
  explicit Helper(pid_t pid) : pid_(pid) {}
  Helper(Helper&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Helper& operator=(Helper&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ~Helper() { stop(); }

  pid_t pid() const { return pid_; }

  // Waits until it ends of itself; its wait status.
  int wait() {
    int status = 0;
    if (pid_ > 0) {
      ::waitpid(pid_, &status, 0);
      forget(std::exchange(pid_, -1));
    }
    return status;
  }

 private:
  void stop() {
    if (pid_ > 0) end(std::exchange(pid_, -1));
  }
  pid_t pid_ = -1;
};

// A fresh folder "<temp folder>/<prefix>XXXXXX" (TMPDIR honoured), removed
// with all it holds when dropped or on the way out.
class TempDir {
 public:
  static std::expected<TempDir, std::string> make(std::string_view prefix) {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) {
      const char* env = std::getenv("TMPDIR");
      return std::unexpected(
          fmt::format("temp folder{}: {}", env ? fmt::format(" {}", env) : "", ec.message()));
    }
    std::string tmpl = (tmp / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return std::unexpected("create " + tmpl + ": " + std::strerror(errno));
    }
    TempDir d;
    d.path_ = tmpl;
    watch(d.path_);
    return d;
  }
  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&& o) noexcept {
    if (this != &o) {
      remove();
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }
  ~TempDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() {
    if (path_.empty()) return;
    forget(path_);
    std::error_code ec;
    std::filesystem::remove_all(std::exchange(path_, {}), ec);
  }
  std::filesystem::path path_;
};

// A temporary folder holding "home" and "run" (both 0700), made this
// process's QEL_HOME and XDG_RUNTIME_DIR before any broker starts here or in a
// child, so that a broker's data and socket go with the folder.
inline std::expected<TempDir, std::string> private_home(std::string_view prefix) {
  auto dir = TempDir::make(prefix);
  if (!dir) return dir;
  for (const auto& [sub, var] :
       {std::pair{"home", "QEL_HOME"}, std::pair{"run", "XDG_RUNTIME_DIR"}}) {
    const auto p = dir->path() / sub;
    if (::mkdir(p.c_str(), 0700) != 0)
      return std::unexpected("create " + p.string() + ": " + std::strerror(errno));
    ::setenv(var, p.c_str(), 1);
  }
  return dir;
}

}  // namespace benchcleanup
