// Test support: a lease (fcntl F_SETLEASE) on a file, held by a child
// process as a file server or a cache of the same user would hold it. The
// kernel tells the holder with SIGIO when an open elsewhere conflicts with
// the lease; the child then gives it up after a set time, or holds it until
// the test lets it go.
#pragma once

#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace qel::testing {

class LeaseHolder {
 public:
  // How the child ended (finish()).
  static constexpr int kGaveUpAfterBreak = 0;  // a break came, the lease was given up
  static constexpr int kNoBreak = 1;           // let go by the test with no break seen

  // Forks the child, which opens `file` read-only, takes a lease of `type`
  // (F_RDLCK: broken by any open for writing; F_WRLCK: by any open at all,
  // and only to be had while nobody else has the file open) and reports; it
  // returns once the child holds the lease or has failed to take it
  // (refused()). With `give_up_after_break`, the child gives the lease up
  // that long after the kernel has told it of a break; without, it holds the
  // lease until finish().
  LeaseHolder(const std::filesystem::path& file, int type, std::optional<std::chrono::milliseconds> give_up_after_break) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    const int hold_ms = give_up_after_break ? static_cast<int>(give_up_after_break->count()) : -1;
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      child(file.c_str(), type, hold_ms, ready[1], release[0]);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    int code = -1;
    if (::read(ready[0], &code, sizeof code) != static_cast<ssize_t>(sizeof code)) code = EIO;
    ::close(ready[0]);
    refused_ = code;
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;
  ~LeaseHolder() { (void)finish(); }

  // 0 while the child holds the lease; else the errno of its open or of
  // F_SETLEASE (EINVAL: this file system or kernel takes no leases).
  int refused() const { return refused_; }

  // Lets the child go (it gives the lease up if it still holds it) and waits
  // for it: kGaveUpAfterBreak, kNoBreak, or another number for a failure.
  int finish() {
    if (pid_ <= 0) return status_;
    ::close(release_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    return status_;
  }

 private:
  // After fork only async-signal-safe calls: the test process may have
  // threads, whose locks a child would inherit held.
  [[noreturn]] static void child(const char* file, int type, int hold_ms, int ready, int release) {
    static volatile sig_atomic_t broken = 0;
    sigset_t sigio, unblocked;
    sigemptyset(&sigio);
    sigaddset(&sigio, SIGIO);
    // SIGIO would end the child (and its lease with it): blocked until waited for.
    if (::sigprocmask(SIG_BLOCK, &sigio, &unblocked) != 0) ::_exit(10);
    sigdelset(&unblocked, SIGIO);
    struct sigaction on_break{};
    on_break.sa_handler = [](int) { broken = 1; };
    sigemptyset(&on_break.sa_mask);
    if (::sigaction(SIGIO, &on_break, nullptr) != 0) ::_exit(11);

    int code = 0;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fcntl(fd, F_SETLEASE, type) != 0) code = errno;
    if (::write(ready, &code, sizeof code) != static_cast<ssize_t>(sizeof code) || code != 0) ::_exit(12);

    // The break's signal, handled or still pending.
    const auto saw_break = [&] {
      sigset_t pending;
      return broken != 0 || (::sigpending(&pending) == 0 && sigismember(&pending, SIGIO) == 1);
    };
    if (hold_ms >= 0) {
      // Until the break's signal, or until the test lets go.
      while (broken == 0) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(release, &readable);
        const int n = ::pselect(release + 1, &readable, nullptr, nullptr, nullptr, &unblocked);
        if (n > 0) break;
        if (n < 0 && errno != EINTR) ::_exit(14);
      }
      if (broken != 0) (void)::poll(nullptr, 0, hold_ms);
    } else {
      char byte;
      while (::read(release, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    const bool broke = saw_break();
    if (::fcntl(fd, F_SETLEASE, F_UNLCK) != 0) ::_exit(15);
    ::_exit(broke ? kGaveUpAfterBreak : kNoBreak);
  }

  pid_t pid_ = 0;
  int release_ = -1;
  int refused_ = 0;
  int status_ = 0;
};

}  // namespace qel::testing
