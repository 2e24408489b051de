#include "proto/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(IoError, FromErrnoMapsKindAndKeepsCode) {
  struct Row { int code; ErrorKind kind; };
  for (Row row : {Row{ENOENT, ErrorKind::NotFound}, Row{EACCES, ErrorKind::PermissionDenied},
                  Row{EPIPE, ErrorKind::BrokenPipe}, Row{EIO, ErrorKind::Other}}) {
    SCOPED_TRACE(row.code);
    IoError e = IoError::from_errno(row.code, "open x");
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.os_code, row.code);
    EXPECT_TRUE(e.text.starts_with("open x: "));
  }
}

}  // namespace
}  // namespace qel
