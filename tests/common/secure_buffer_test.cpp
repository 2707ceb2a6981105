/*
 * Checks that a SecureBuffer hands its bytes over on a move, replaces its content on assign and
 * holds no data after a wipe, and that secure_wipe clears plain memory.
 */
#include "common/secure_buffer.hpp"

#include <gtest/gtest.h>

namespace morvalen {
namespace {

TEST(SecureBuffer, MoveLeavesTheSourceEmptyAndReplaceTakesTheNewBytes) {
  SecureBuffer a = SecureBuffer::from_text("secret");
  SecureBuffer b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(b.text(), "secret");

  const std::uint8_t next[] = {1, 2, 3};
  b.assign(next);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(b.equals(next));
  // Equal leading bytes are not enough: lengths 3 and 2 must compare unequal.
  EXPECT_FALSE(b.equals(std::span<const std::uint8_t>(next, 2)));

  b.wipe();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr);
}

TEST(SecureBuffer, WipeZeroesInPlace) {
  std::uint8_t raw[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  secure_wipe(raw, sizeof raw);
  for (auto b : raw) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace morvalen
