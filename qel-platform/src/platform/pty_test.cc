/*
 * Checks the pseudo-terminal layer end to end. The child sees the opening size and a later resize
 * through stty, the writer can be taken only once, the master reports end of stream rather than an
 * error once the child exits, and every terminal descriptor held is close-on-exec.
 */
#include "platform/pty.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <string>

namespace qel::platform {
namespace {

TEST(Pty, OpensWithItsSizeAndResizes) {
  auto pty = open_pty(PtySize{24, 80, 0, 0});
  ASSERT_TRUE(pty.has_value()) << pty.error().text;
  auto reader = pty->master.clone_reader();
  ASSERT_TRUE(reader.has_value());
  // The child's view of the size, through the slave side.
  Command cmd("/bin/sh");
  cmd.arg("-c").arg("stty size; read x; stty size");
  auto child = pty->slave.spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  // Replacing the slave drops this process's slave descriptor; while it is held, the reader would
  // never reach end of stream.
  pty->slave = PtySlave(Fd());
  std::string out;
  std::array<std::byte, 256> buf;
  auto read_until = [&](const std::string& needle) {
    while (out.find(needle) == std::string::npos) {
      auto n = reader->read(buf);
      if (!n || *n == 0) return false;
      out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return true;
  };
  // The terminal's output processing turns the shell's "\n" into "\r\n".
  ASSERT_TRUE(read_until("24 80\r\n"));
  ASSERT_TRUE(pty->master.resize(PtySize{50, 132, 0, 0}).has_value());
  auto writer = pty->master.take_writer();
  ASSERT_TRUE(writer.has_value());
  EXPECT_FALSE(pty->master.take_writer().has_value()) << "the writer is taken once";
  const char cr = '\r';
  // A carriage return, which the terminal's input processing turns into the newline that ends read
  // x; the second stty size then shows the new size.
  ASSERT_TRUE(writer->write_all(std::as_bytes(std::span(&cr, 1))).has_value());
  ASSERT_TRUE(read_until("50 132\r\n"));
  EXPECT_EQ(child->wait()->code, 0u);
  // Every holder of the slave side is gone: end of stream, not an error.
  for (;;) {
    auto n = reader->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    if (*n == 0) break;
  }
}

TEST(Pty, DescriptorsAreCloseOnExec) {
  auto pty = open_pty(PtySize{});
  ASSERT_TRUE(pty.has_value());
  auto reader = pty->master.clone_reader();
  ASSERT_TRUE(reader.has_value());
  // Every terminal descriptor we hold, master or slave side.
  for (int fd = 3; fd < 256; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    std::string target(256, '\0');
    auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (target.starts_with("/dev/pts/") || target.find("ptmx") != std::string::npos) {
      SCOPED_TRACE(target);
      EXPECT_TRUE(flags & FD_CLOEXEC);
    }
  }
}

}  // namespace
}  // namespace qel::platform
