/*
 * Gives each ErrorKind a fixed lowercase name and ends the process on a broken invariant after
 * printing it.
 */
#include "proto/error.h"

#include <cstdlib>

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
  // Reached only for a value outside the listed enumerators.
  return "other";
}

void fatal(const std::string& message) {
  // The message and its line break go out in one write before the abort.
  diag_line("fatal: " + message);
  std::abort();
}

}  // namespace qel
