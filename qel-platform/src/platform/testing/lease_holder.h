// Test support: a lease (fcntl F_SETLEASE) on a file, held by a child
// process as a file server or a cache of the same user would hold it. The
// kernel tells the holder with SIGIO when an open elsewhere conflicts with
// the lease; the child then gives it up after a set time, or holds it until
// the test lets it go.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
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
  // After fork only async-signal-safe calls (and signalfd, a plain system
  // call): the test process may have threads, whose locks a child would
  // inherit held. The break's SIGIO stays blocked and is read from a
  // signalfd, so that no handler runs (a sanitizer's runtime may defer those).
  [[noreturn]] static void child(const char* file, int type, int hold_ms, int ready, int release) {
    sigset_t sigio;
    sigemptyset(&sigio);
    sigaddset(&sigio, SIGIO);
    // Unblocked, SIGIO would end the child, and its lease with it.
    if (::sigprocmask(SIG_BLOCK, &sigio, nullptr) != 0) ::_exit(10);
    const int broke_fd = ::signalfd(-1, &sigio, SFD_CLOEXEC);
    if (broke_fd < 0) ::_exit(11);

    int code = 0;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fcntl(fd, F_SETLEASE, type) != 0) code = errno;
    if (::write(ready, &code, sizeof code) != static_cast<ssize_t>(sizeof code) || code != 0) ::_exit(12);

    // Until the break's signal (when the child is to give up after it), or
    // until the test lets go.
    pollfd waits[2] = {{release, POLLIN, 0}, {broke_fd, POLLIN, 0}};
    const nfds_t count = hold_ms >= 0 ? 2 : 1;
    while (::poll(waits, count, -1) < 0) {
      if (errno != EINTR) ::_exit(13);
    }
    if ((waits[0].revents & (POLLIN | POLLHUP)) == 0) (void)::poll(nullptr, 0, hold_ms);  // the break came
    sigset_t pending;
    if (::sigpending(&pending) != 0) ::_exit(14);
    const bool broke = sigismember(&pending, SIGIO) == 1;
    // Fails when the kernel broke the lease itself (lease-break-time passed).
    if (::fcntl(fd, F_SETLEASE, F_UNLCK) != 0) ::_exit(15);
    ::_exit(broke ? kGaveUpAfterBreak : kNoBreak);
  }

  pid_t pid_ = 0;
  int release_ = -1;
  int refused_ = 0;
  int status_ = 0;
};

}  // namespace qel::testing
