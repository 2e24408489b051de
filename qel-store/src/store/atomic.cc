#include "store/atomic.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "store/text.h"

namespace qel::atomic {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr std::array<int, 4> kTransientCodes = {EACCES, EPERM, EBUSY, ETXTBSY};

IoResult<void> os_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + from.string() + " -> " + to.string()));
  }
  return {};
}

void os_pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

IoResult<void> write_file(const fs::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "create " + path.string()));
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(code, "write " + path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(IoError::from_errno(errno, "close " + path.string()));
  return {};
}

}  // namespace

const Ops& system_ops() {
  static const Ops ops{os_rename, os_pause};
  return ops;
}

fs::path temp_path(const fs::path& target) {
  const std::string name = target.filename().string();
  const std::string tmp = (name.empty() || !text::valid_utf8(name)) ? std::string("epoch.tmp") : name + ".tmp";
  return target.parent_path() / tmp;
}

IoResult<void> write(const fs::path& target, std::string_view contents) { return write(target, contents, system_ops()); }

IoResult<void> write(const fs::path& target, std::string_view contents, const Ops& ops) {
  const fs::path tmp = temp_path(target);
  if (auto w = write_file(tmp, contents); !w) return w;  // the temporary stays; the next write truncates it
  auto renamed = rename_with_retry(tmp, target, ops);
  if (!renamed) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return renamed;
}

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry(from, to, system_ops());
}

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to, const Ops& ops) {
  return retry(RENAME_ATTEMPTS, [&] { return ops.rename(from, to); }, ops.pause);
}

bool is_transient(const IoError& error) {
  if (error.os_code != 0) {
    return std::find(kTransientCodes.begin(), kTransientCodes.end(), error.os_code) != kTransientCodes.end();
  }
  return error.kind == ErrorKind::PermissionDenied;
}

std::chrono::milliseconds backoff(int attempt) {
  return std::min(std::chrono::milliseconds(2 * attempt), BACKOFF_CAP);
}

}  // namespace qel::atomic
