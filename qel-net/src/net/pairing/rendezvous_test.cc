/*
 * Checks that step_of splits a time into window and offset, including at the uint64 maximum. Also
 * checks that windows returns the previous, current and next digests in order, with window 0
 * clamped, and that the digest changes with every byte of the name, the window and the name's
 * length.
 */
#include "net/pairing/rendezvous.h"

#include <gtest/gtest.h>

namespace qel::pairing {
namespace {

TEST(StepOf, SplitsCeremonySecondsIntoWindowAndOffset) {
  struct Row {
    const char* name;
    std::uint64_t t, window, offset;
  };
  // 1,700,000,015 = 30 × 56,666,667 + 5, so the window is 56,666,667 and the offset is 5.
  const Row rows[] = {
      {"zero", 0, 0, 0},
      {"last second of window 0", 29, 0, 29},
      {"first second of window 1", 30, 1, 0},
      {"a real clock", 1'700'000'015, 56'666'667, 5},
      {"largest time", UINT64_MAX, UINT64_MAX / 30, UINT64_MAX % 30},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(step_of(r.t), std::make_pair(r.window, r.offset));
  }
}

TEST(Rendezvous, WindowZeroCoversWindowZeroTwiceThenOne) {
  // The lower neighbour of window 0 clamps to 0, so the first two digests are equal.
  const auto w = rendezvous::windows("home", 0);
  EXPECT_EQ(w[0], rendezvous::digest("home", 0));
  EXPECT_EQ(w[1], rendezvous::digest("home", 0));
  EXPECT_EQ(w[2], rendezvous::digest("home", 1));
}

TEST(Rendezvous, WindowsAreTheNeighboursInOrder) {
  const auto w = rendezvous::windows("home", 56'666'667);
  EXPECT_EQ(w[0], rendezvous::digest("home", 56'666'666));
  EXPECT_EQ(w[1], rendezvous::digest("home", 56'666'667));
  EXPECT_EQ(w[2], rendezvous::digest("home", 56'666'668));
  EXPECT_NE(w[0], w[1]);
  EXPECT_NE(w[1], w[2]);
}

TEST(Rendezvous, DigestDependsOnEveryByteOfNameAndWindow) {
  const auto base = rendezvous::digest("home", 7);
  EXPECT_EQ(rendezvous::digest("home", 7), base);
  EXPECT_NE(rendezvous::digest("hume", 7), base);
  EXPECT_NE(rendezvous::digest("home", 8), base);
  EXPECT_NE(rendezvous::digest("home ", 7), base);
  EXPECT_NE(rendezvous::digest("", 7), base);
  // The length prefix keeps name and window bytes apart.
  EXPECT_NE(rendezvous::digest(std::string_view("a\0", 2), 0), rendezvous::digest("a", 0));
}

}  // namespace
}  // namespace qel::pairing
