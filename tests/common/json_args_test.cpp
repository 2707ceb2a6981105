#include "common/json_args.hpp"

#include <gtest/gtest.h>

namespace morvalen {
namespace {

TEST(ArgReader, RequestIdTakesOnlyNonNegativeIntegralNumbersThatFit64Bits) {
  struct Case {
    const char* json;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"id":0})", true},
      {R"({"id":42})", true},
      {R"({"id":42.0})", true},
      {R"({"id":18446744073709551615})", true},
      {R"({"id":1.8446744073709552e19})", false},  // 2^64
      {R"({"id":-1})", false},
      {R"({"id":1.5})", false},
      {R"({"id":"1"})", false},
      {R"({"id":null})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    const Json args = Json::parse(c.json);
    ArgReader reader("ext_pair_answer", args);
    reader.request_id("id");
    EXPECT_EQ(reader.ok(), c.accepted) << c.json;
  }
}

TEST(ArgReader, TheFirstFailingKeyEndsTheReading) {
  const Json args = Json::parse(R"({"a":1,"b":"x"})");
  ArgReader reader("cmd", args);
  EXPECT_FALSE(reader.text("a").has_value());
  EXPECT_FALSE(reader.text("b").has_value());  // readable, but reading already ended
  EXPECT_NE(reader.error().find("`a`"), std::string::npos);
}

TEST(ArgReader, OrNullKeysAcceptAbsenceAndNullButNotAnotherType) {
  const Json args = Json::parse(R"({"n":null,"s":"v","x":3})");
  ArgReader reader("cmd", args);
  using Read = std::optional<std::optional<std::string>>;
  EXPECT_EQ(reader.text_or_null("n"), Read(std::optional<std::string>()));
  EXPECT_EQ(reader.text_or_null("missing"), Read(std::optional<std::string>()));
  EXPECT_EQ(reader.text_or_null("s"), Read(std::optional<std::string>("v")));
  EXPECT_TRUE(reader.ok());
  EXPECT_FALSE(reader.text_or_null("x").has_value());
  EXPECT_FALSE(reader.ok());
}

}  // namespace
}  // namespace morvalen
