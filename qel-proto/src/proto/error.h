// The I/O error every stream and connection failure of the system travels as:
// a kind callers can branch on and the exact text a user or peer sees.
// Component errors with their own fixed texts (FrameError, SurfaceError, ...)
// live beside their components and convert into this at the boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

enum class ErrorKind {
  InvalidData,       // framing, JSON, handshake, payload and sequence errors
  UnexpectedEof,     // a lost connection, a stream that ended early
  NotFound,          // "no active session", "no such conn {}", ...
  TimedOut,          // a read deadline
  PermissionDenied,
  AlreadyExists,
  BrokenPipe,
  Interrupted,
  Other,             // everything else
};

const char* error_kind_name(ErrorKind kind);

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  int os_code = 0;  // errno when the failure came from the OS, else 0

  IoError() = default;
  IoError(ErrorKind k, std::string t, int code = 0) : kind(k), text(std::move(t)), os_code(code) {}

  // An error built from errno: kind mapped from the code, text from strerror.
  static IoError from_errno(int code);
  // Same, with context put before the OS text ("{context}: {strerror}").
  static IoError from_errno(int code, const std::string& context);

  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(ErrorKind kind, std::string text) {
  return std::unexpected(IoError(kind, std::move(text)));
}

// One diagnostic line on standard error: the text and a line break in one
// write, so that lines of different threads never mix. Errors are ignored.
void diag_line(std::string_view text);

// A broken invariant: print the message on standard error and abort.
[[noreturn]] void fatal(const std::string& message);

}  // namespace qel
