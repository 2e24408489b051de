// The error vocabulary's ties to the operating system: error codes and the
// standard-error stream. The module sits below qel-platform (whose errors
// it describes), so these few calls live here, in a file of their own.
#include "proto/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel {

namespace {
ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EPIPE:
    case ECONNRESET: return ErrorKind::BrokenPipe;
    case EINTR: return ErrorKind::Interrupted;
    case ETIMEDOUT:
    case EAGAIN: return ErrorKind::TimedOut;
    default: return ErrorKind::Other;
  }
}
}  // namespace

IoError IoError::from_errno(int code) {
  return IoError(kind_of_errno(code), std::strerror(code), code);
}

IoError IoError::from_errno(int code, const std::string& context) {
  return IoError(kind_of_errno(code), context + ": " + std::strerror(code), code);
}

void diag_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace qel
