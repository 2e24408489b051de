// Local sockets: a caller's name bound as a listener and connected to as a
// client stream, for processes of one user on one machine.
// Owns: the per-user private socket folder, the name -> path mapping, stale
// socket replacement, and refusing peers of another user. Does not own:
// what travels on the accepted streams (daemon/codec.h).
//
// A name maps to "<dir>/<name>", dir being "$XDG_RUNTIME_DIR/qel-core" when
// that variable is set and non-empty, else "/tmp/qel-core-<uid>". The folder
// is created 0700 and refused when it is not a real folder owned by this user
// or when group or others may write to it. Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/stream.h"
#include "proto/error.h"

namespace qel::platform {

// The private socket folder for this user, computed from the environment.
[[nodiscard]] std::string local_socket_dir_path();

// Creates `dir` (mode 0700) when missing, then checks that it is a folder
// (not a link) owned by the effective user and not writable by group or
// others.
[[nodiscard]] IoResult<void> ensure_private_dir(const std::string& dir);
// The same checks without creating anything; a missing folder is NotFound.
[[nodiscard]] IoResult<void> check_private_dir(const std::string& dir);

// The socket path of `name`: the private folder joined with the name.
// The name must be a plain file name (no '/', not "." or "..", not empty)
// and the path must fit a socket address.
[[nodiscard]] IoResult<std::string> local_socket_path(std::string_view name);

// The uid of the process at the other end of a connected socket.
[[nodiscard]] IoResult<uid_t> peer_uid(int fd);

struct ListenerOptions {
  // Reads a connected peer's uid; tests replace it to play another user.
  std::function<IoResult<uid_t>(int fd)> peer_uid = platform::peer_uid;
};

class LocalListener {
 public:
  // Creates the private folder if needed and binds the name there. A socket
  // file left by a listener that is gone is replaced; one with a live
  // listener makes the bind fail (AlreadyExists).
  [[nodiscard]] static IoResult<LocalListener> bind(std::string_view name,
                                                    ListenerOptions options = {});

  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&&) noexcept = default;
  // Removes the socket file when it is still the one this listener bound.
  ~LocalListener();

  // Blocks for the next connection of a peer with the same uid as this
  // process; peers of other users are closed without a word and skipped.
  [[nodiscard]] IoResult<Stream> accept() const;

  const std::string& path() const { return path_; }

 private:
  LocalListener() = default;

  Fd fd_;
  std::string path_;
  dev_t dev_ = 0;  // identity of the socket file we bound, for the unlink
  ino_t ino_ = 0;
  uid_t own_uid_ = 0;
  ListenerOptions options_;
};

// Connects to the listener bound under `name` after checking that its folder
// is private. No listener: NotFound when there is no socket file, another
// error ("connection refused") for a stale one.
[[nodiscard]] IoResult<Stream> local_connect(std::string_view name);

}  // namespace qel::platform
