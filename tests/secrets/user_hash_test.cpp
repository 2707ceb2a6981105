#include "secrets/user_hash.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/user_sid.hpp"

namespace morvalen {
namespace {

// Expected values from sha256sum over the label and the text.
TEST(UserHash, IsTheFirstHalfOfTheLabelledDigestInLowercaseHex) {
  EXPECT_EQ(user_hash(""), "fdb455ac3007c7db8889360f019cdf8c");
  EXPECT_EQ(user_hash("1000"), "e4bcc547f4b1f0275193d5dc05e02e2c");
}

TEST(UserHash, TheUsersNameIsTheDecimalUid) {
  EXPECT_EQ(platform::user_sid_text(), std::to_string(::getuid()));
}

}  // namespace
}  // namespace morvalen
