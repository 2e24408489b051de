// What a benchmark must not leave behind, and its one way out. The helper
// processes it starts and the temporary folders it makes are registered
// while they exist. The run ends through leave() or fail() alone, whichever
// thread gets there first and whatever the reason (the end, an error on any
// thread, exit(), or SIGINT, SIGTERM or SIGHUP): the first to come kills and
// reaps the processes, removes the folders and ends the program; any later
// one waits for it. A stop by signal always ends with 128 + the signal, and
// an error that a stop brings about (a helper killed under a reader) is not
// reported. Only the process that called start() acts on them: a forked
// helper that exits leaves its parent's alone.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace benchcleanup {

namespace detail {

// Lock order: only this one. Every holder is short and never blocks but for
// the reaping of killed processes and the removal of a folder.
struct Registry {
  pid_t owner = -1;  // set once by start(), before any other thread
  std::mutex mu;
  std::vector<pid_t> pids;
  std::vector<std::filesystem::path> dirs;
  std::atomic<bool> leaving{false};  // a way out is under way
  std::atomic<int> stop_signal{0};   // the stop signal taken, if any
};

// Never destroyed: the signal thread may clean up while statics are torn down.
inline Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

inline bool owned() { return registry().owner == ::getpid(); }

inline sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A helper that leads a process group of its own (a child on a terminal of
// its own) goes with its group.
inline void kill_helper(pid_t pid) { ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL); }

// Removes a folder that another thread, or a process the benchmark did not
// start itself (a broker's session child), may still be making things in:
// a pass that meets a new entry leaves the folder, so again until it is
// gone, when nothing more can be made in it.
inline void remove_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  for (int pass = 0; pass < 100; ++pass) {
    std::filesystem::remove_all(dir, ec);
    if (!std::filesystem::exists(dir, ec) && !ec) return;
  }
}

inline void clean() {
  auto& r = registry();
  // A forked copy of the registry is not ours, and its lock may have been
  // held at the fork.
  if (!owned()) return;
  std::lock_guard lock(r.mu);
  for (pid_t p : r.pids) kill_helper(p);
  for (pid_t p : r.pids) ::waitpid(p, nullptr, 0);  // a process not our child: at once
  r.pids.clear();
  for (const auto& d : r.dirs) remove_dir(d);
  r.dirs.clear();
}

// Another way out is under way: this thread waits for it to end the
// program (the stop signals are blocked here, so nothing wakes it).
[[noreturn]] inline void park() {
  for (;;) ::pause();
}

// The first caller goes on; every later one waits for it to end the program.
inline void take_way_out() {
  if (registry().leaving.exchange(true)) park();
}

// The registry's lock, held while something the way out must undo is made
// and registered, so that no way out comes between the two. Once a way out
// is under way nothing more is made: this thread waits for it instead.
inline std::unique_lock<std::mutex> lock_to_make() {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  if (r.leaving) {
    lock.unlock();
    park();
  }
  return lock;
}

// What was printed so far, unless a thread stopped in the middle of
// printing holds the stream.
inline void flush_printed() {
  for (FILE* f : {stdout, stderr}) {
    if (::ftrylockfile(f) != 0) continue;
    ::fflush_unlocked(f);
    ::funlockfile(f);
  }
}

// After the way out was taken: clean up and end, with 128 + the stop
// signal when one came meanwhile.
[[noreturn]] inline void finish(int status) {
  clean();
  flush_printed();
  const int sig = registry().stop_signal.load();
  std::_Exit(sig != 0 ? 128 + sig : status);
}

// exit() from anywhere (a refused option, a library) is a way out too.
inline void at_exit() {
  if (!owned()) return;
  take_way_out();
  clean();
  if (const int sig = registry().stop_signal.load(); sig != 0) std::_Exit(128 + sig);
}

}  // namespace detail

// Ends the program on its way out, from any thread, without the
// destructors of statics that other threads may still be using: in the
// process that called start() what it made goes and its output is flushed
// first (the first way out taken does this; a later one waits for it); a
// forked helper leaves its parent's things and its copies of its parent's
// buffers alone.
[[noreturn]] inline void leave(int status) {
  if (!detail::owned()) std::_Exit(status);
  detail::take_way_out();
  detail::finish(status);
}

// The run failed, on whatever thread: one line "<program>: <why>" on
// standard error and the way out with `status`. When the run is already
// on its way out (a stop by signal, another failure) this failure is most
// likely its doing: nothing is said and the way out under way ends it.
[[noreturn]] inline void fail(std::string_view why, int status = 1) {
  const bool ours = detail::owned();
  if (ours) detail::take_way_out();
  if (detail::registry().stop_signal.load() == 0) {
    fmt::print(stderr, "{}: {}\n", program_invocation_short_name, why);
  }
  if (!ours) {
    std::fflush(stderr);
    std::_Exit(status);
  }
  detail::finish(status);
}

// A line on standard error, unless a way out is under way: the line would
// most likely be about what that way out is ending (a helper killed under a
// reader), so it goes unsaid, as fail()'s does then.
inline void say(std::string_view line) {
  if (detail::owned() && detail::registry().leaving.load()) return;
  fmt::print(stderr, "{}\n", line);
}

// Runs `body`, and whatever it throws is a failure (fail()).
template <class F>
void guarded(F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
}

// A benchmark's body, run to its end: what it throws is a failure, and its
// end (its result, if an int, else 0) is the exit status.
template <class F>
[[noreturn]] void run(F&& body) {
  int status = 0;
  guarded([&] {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      body();
    } else {
      status = body();
    }
  });
  leave(status);
}

// First thing in main, before any other thread: the stop signals are blocked
// here and so in every thread started later, and a thread of their own takes
// them and ends the program through the way out with 128 + the signal
// (cleaning up needs locks and the heap, which a signal handler may not
// touch). exit() takes the way out as well.
inline void start() {
  detail::registry().owner = ::getpid();
  const sigset_t set = detail::stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    // Set before the way out is taken, so that whichever way out ends the
    // program ends it with the signal's status.
    detail::registry().stop_signal = sig;
    leave(128 + sig);
  }).detach();
  std::atexit(detail::at_exit);
}

// A thread of a benchmark. What its body throws goes to the one way out
// (fail()), as the main thread's failures do: no exception escapes it to
// std::terminate. The body may take a std::stop_token; dropping the Thread
// asks it to stop and waits for it, so a thread is never left running on a
// stack that an error unwinds.
class Thread {
 public:
  Thread() = default;
  template <class F>
  explicit Thread(F&& body)
      : t_([body = std::forward<F>(body)](std::stop_token stop) mutable {
          guarded([&] {
            if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
              body(stop);
            } else {
              body();
            }
          });
        }) {}

  // Asks it to stop (through its token) and goes on.
  void request_stop() { t_.request_stop(); }
  // Waits until it ends.
  void join() {
    if (t_.joinable()) t_.join();
  }
  // Asks it to stop and waits until it ends.
  void stop() {
    t_.request_stop();
    join();
  }

 private:
  std::jthread t_;
};

// A thread that nobody waits for, its failures taken like any thread's.
template <class F>
void detached(F&& body) {
  std::thread([body = std::forward<F>(body)]() mutable { guarded(body); }).detach();
}

// A process to kill (SIGKILL) on the way out, until forgotten: one this
// process learns of after its start (a daemon that a helper started); the
// ones it starts itself come from fork_helper() or spawn_watched(). When a
// way out is under way it is killed at once.
inline void watch(pid_t pid) {
  if (!detail::owned()) return;
  auto& r = detail::registry();
  std::unique_lock lock(r.mu);
  if (r.leaving) {
    detail::kill_helper(pid);
    ::waitpid(pid, nullptr, 0);
    lock.unlock();
    detail::park();
  }
  r.pids.push_back(pid);
}

inline void forget(pid_t pid) {
  if (!detail::owned()) return;
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  std::erase(r.pids, pid);
}

// Starts a process that the way out must end: `start` (posix_spawn or the
// like; it must not take a way out itself) gives its pid, or -1. It is
// watched from its start on, and nothing is started once a way out is
// under way.
template <class F>
pid_t spawn_watched(F&& start) {
  auto lock = detail::lock_to_make();
  const pid_t pid = start();
  if (pid > 0) detail::registry().pids.push_back(pid);
  return pid;
}

// fork() for a helper process that must not outlive this one: the child is
// killed when the thread that forked it ends (fork from the main thread),
// ends at once if this process is already gone, and takes the stop signals
// like any process; this process kills it on the way out until end().
// -1 when fork failed, 0 in the child, else the child, watched.
inline pid_t fork_helper() {
  const pid_t parent = ::getpid();
  auto lock = detail::lock_to_make();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's copy of the registry is never its to use.
    (void)lock.release();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);
    const sigset_t set = detail::stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return 0;
  }
  if (pid > 0) detail::registry().pids.push_back(pid);
  return pid;
}

// Kills and reaps a watched process, and forgets it, all under the
// registry's lock: a way out taken meanwhile waits until it is gone, and
// one taken first has ended it already.
inline void end(pid_t pid) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mu);
  if (std::erase(r.pids, pid) == 0) return;
  detail::kill_helper(pid);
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

  // Its wait status once it has ended of itself (and it is forgotten), or
  // nothing while it runs.
  std::optional<int> ended() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    forget(std::exchange(pid_, -1));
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
    auto lock = detail::lock_to_make();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return std::unexpected("create " + tmpl + ": " + std::strerror(errno));
    }
    TempDir d;
    d.path_ = tmpl;
    detail::registry().dirs.push_back(d.path_);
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
  // Under the registry's lock, as end() is: a way out never ends the
  // program halfway through the removal.
  void remove() {
    if (path_.empty()) return;
    auto& r = detail::registry();
    std::lock_guard lock(r.mu);
    if (std::erase(r.dirs, path_) != 0) detail::remove_dir(path_);
    path_.clear();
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
