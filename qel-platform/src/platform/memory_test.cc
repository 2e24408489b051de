#include "platform/memory.h"

#include <algorithm>
#include <cstddef>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

bool all_zero(const Pages& p) {
  return std::all_of(p.data(), p.data() + p.size(), [](std::byte b) { return b == std::byte{0}; });
}

// Pages read as zero however they are faulted in; discarded ones read as
// zero again, stay mapped and take writes; fill keeps what is written.
TEST(PagesTest, ZeroedDiscardedAndFilled) {
  for (auto backing : {Pages::Backing::Lazy, Pages::Backing::Filled}) {
    SCOPED_TRACE(backing == Pages::Backing::Lazy ? "lazy" : "filled");
    Pages p(256 * 1024, backing);
    ASSERT_NE(p.data(), nullptr);
    EXPECT_TRUE(all_zero(p));
    std::fill(p.data(), p.data() + p.size(), std::byte{0x5a});
    p.fill();
    EXPECT_EQ(p.data()[p.size() - 1], std::byte{0x5a});
    std::byte* at = p.data();
    p.discard();
    EXPECT_EQ(p.data(), at);
    EXPECT_TRUE(all_zero(p));
    p.data()[0] = std::byte{1};
    EXPECT_EQ(p.data()[0], std::byte{1});
  }
  Pages none;
  none.discard();
  none.fill();
  EXPECT_EQ(none.data(), nullptr);
}

}  // namespace
}  // namespace qel::platform
