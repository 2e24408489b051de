#include "platform/host.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

// The name is the kernel's own, the one /proc reports.
TEST(HostName, IsTheKernelsName) {
  std::ifstream proc("/proc/sys/kernel/hostname");
  std::string want;
  ASSERT_TRUE(std::getline(proc, want));
  auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, want);
}

}  // namespace
}  // namespace qel::platform
