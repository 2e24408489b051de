#include "proto/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel {

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::AlreadyExists: return "already exists";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::Interrupted: return "interrupted";
    case ErrorKind::Other: return "other";
  }
  return "other";
}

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

void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qel
