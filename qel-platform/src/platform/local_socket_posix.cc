/*
 * Implements the local-socket layer on POSIX stream sockets in the local (AF_UNIX) family. Both
 * LocalListener::bind and local_connect follow the same path: check the name and turn it into a
 * path inside the per-user folder, check that folder (bind creates it first), build the socket
 * address, then open a close-on-exec socket. When bind hits an existing file, it sends a throwaway
 * probe connection and removes the file only if the file is a socket that nobody answers. bind
 * also records the device and inode of the file it bound, so the destructor removes only that
 * file. accept compares each peer, through options_.peer_uid, with the effective uid captured at
 * bind.
 */
#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace qel::platform {

namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr int kListenBacklog = 128;  // pending connections

IoResult<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is `>=` because sun_path must also hold the terminating NUL, so a path of
  // exactly sizeof(sun_path) bytes is refused. A 200-byte name fails here, after the name check
  // has passed.
  if (path.size() >= sizeof(addr.sun_path)) {
    return io_error(ErrorKind::InvalidData,
                    fmt::format("local socket path too long ({} bytes): {}", path.size(), path));
  }
  // size() + 1 copies the NUL that c_str() supplies, so sun_path is always terminated.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

IoResult<Fd> new_socket() {
  // SOCK_CLOEXEC marks the descriptor close-on-exec as part of creating it. Setting the flag later
  // would leave a gap in which another thread's exec could inherit the descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "socket"));
  return Fd(fd);
}

// Returns the errno value instead of -1, so callers still hold the cause after later calls change
// errno. A connect interrupted by a signal is retried.
int connect_retrying(int fd, const sockaddr_un& addr) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// True when something accepts connections at `addr` right now.
bool has_live_listener(const sockaddr_un& addr) {
  auto probe = new_socket();
  if (!probe) return false;
  return connect_retrying(probe->get(), addr) == 0;
}

}  // namespace

std::string local_socket_dir_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty XDG_RUNTIME_DIR counts as unset and falls through to the /tmp folder.
  if (runtime && *runtime) return fmt::format("{}/qel-core", runtime);
  return fmt::format("/tmp/qel-core-{}", ::geteuid());
}

IoResult<void> ensure_private_dir(const std::string& dir) {
  // EEXIST is accepted because an existing folder is judged by check_private_dir next. mkdir
  // creates only the last part of the path, so a missing parent folder is an error here.
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("create {}", dir)));
  }
  return check_private_dir(dir);
}

IoResult<void> check_private_dir(const std::string& dir) {
  struct stat st;
  // lstat, not stat, so a symbolic link is seen as a link. It then fails the S_ISDIR check, even
  // when it points to a private folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("inspect {}", dir)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return io_error(ErrorKind::PermissionDenied,
                    fmt::format("socket folder {} is not a folder", dir));
  }
  if (st.st_uid != ::geteuid()) {
    return io_error(ErrorKind::PermissionDenied,
                    fmt::format("socket folder {} is owned by uid {}, not {}", dir, st.st_uid,
                                ::geteuid()));
  }
  // Only the write bits are checked. A mode of 0755 passes, while 0770 or 0707 is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return io_error(ErrorKind::PermissionDenied,
                    fmt::format("socket folder {} is writable by group or others (mode {:o})",
                                dir, st.st_mode & 07777));
  }
  return {};
}

IoResult<std::string> local_socket_path(std::string_view name) {
  // An embedded NUL is refused because the path reaches the system as a C string, which would cut
  // it short at that byte.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return io_error(ErrorKind::InvalidData, fmt::format("invalid local socket name {:?}", name));
  }
  return fmt::format("{}/{}", local_socket_dir_path(), name);
}

IoResult<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // SO_PEERCRED gives the credentials the peer had when it connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(IoError::from_errno(errno, "SO_PEERCRED"));
  }
  return cred.uid;
}

IoResult<LocalListener> LocalListener::bind(std::string_view name, ListenerOptions options) {
  // The name is checked before the folder is created, so an invalid name creates nothing.
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  if (auto dir = ensure_private_dir(local_socket_dir_path()); !dir) {
    return std::unexpected(dir.error());
  }
  auto addr = socket_address(*path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_socket();
  if (!fd) return std::unexpected(fd.error());

  auto try_bind = [&] {
    return ::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0
               ? 0
               : errno;
  };
  int err = try_bind();
  // EADDRINUSE means some file already sits at the path.
  if (err == EADDRINUSE) {
    // A file is in the way: replace it only when it is a socket nobody serves.
    struct stat st;
    // If lstat fails, for example because the file vanished meanwhile, the code goes on to the
    // probe instead of refusing.
    if (::lstat(path->c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return io_error(ErrorKind::AlreadyExists,
                      fmt::format("{} exists and is not a socket", *path));
    }
    if (has_live_listener(*addr)) {
      return io_error(ErrorKind::AlreadyExists,
                      fmt::format("local socket {} is in use by a live listener", *path));
    }
    // ENOENT is tolerated because the stale file may disappear between the probe and the unlink.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::from_errno(errno, fmt::format("remove stale {}", *path)));
    }
    err = try_bind();
  }
  if (err != 0) return std::unexpected(IoError::from_errno(err, fmt::format("bind {}", *path)));
  if (::listen(fd->get(), kListenBacklog) != 0) {
    int e = errno;
    ::unlink(path->c_str());
    return std::unexpected(IoError::from_errno(e, fmt::format("listen {}", *path)));
  }

  LocalListener listener;
  struct stat st;
  // The device and inode recorded here let the destructor tell its own file from one that a later
  // bind put in its place.
  if (::stat(path->c_str(), &st) == 0) {
    listener.dev_ = st.st_dev;
    listener.ino_ = st.st_ino;
  }
  listener.fd_ = std::move(*fd);
  listener.path_ = std::move(*path);
  listener.own_uid_ = ::geteuid();
  listener.options_ = std::move(options);
  return listener;
}

LocalListener::~LocalListener() {
  if (!fd_.valid() || path_.empty()) return;
  struct stat st;
  // A later listener may have replaced our file; leave its file alone.
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

IoResult<Stream> LocalListener::accept() const {
  for (;;) {
    // accept4 with SOCK_CLOEXEC gives each accepted connection the same close-on-exec rule as the
    // listening socket.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A peer that gave up before we got to it is not a listener failure.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      return std::unexpected(IoError::from_errno(errno, "accept"));
    }
    Fd conn(fd);
    auto uid = options_.peer_uid(conn.get());
    // A peer whose uid cannot be read is treated the same as a foreign peer. `conn` goes out of
    // scope as the loop moves on to the next connection.
    if (!uid || *uid != own_uid_) continue;  // closed without a word
    return Stream(std::move(conn));
  }
}

IoResult<Stream> local_connect(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  // Never talk to a socket in a folder another user could have planted.
  if (auto dir = check_private_dir(local_socket_dir_path()); !dir) {
    return std::unexpected(dir.error());
  }
  auto addr = socket_address(*path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_socket();
  if (!fd) return std::unexpected(fd.error());
  // A missing file comes back as NotFound. A stale socket file gives "connection refused", which
  // the tests expect to be a different error.
  if (int err = connect_retrying(fd->get(), *addr); err != 0) {
    return std::unexpected(IoError::from_errno(err, fmt::format("connect {}", *path)));
  }
  return Stream(std::move(*fd));
}

}  // namespace qel::platform
