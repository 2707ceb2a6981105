/*
 * Checks how command arguments are read from JSON and how text is parsed into JSON by the wiping
 * reader. ArgReader reads keys one after another and stops at the first failure, which it
 * remembers. The wiping reader is compared with the library's parser over a list of texts, and
 * then tested on the two points where it can be stricter: a NUL byte and repeated keys.
 */
#include "common/json_args.hpp"

#include <gtest/gtest.h>

namespace morvalen {
namespace {

// The test is on the value, not the spelling: 42.0 is taken because it is integral. The largest
// accepted number is 2^64 - 1.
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
    // The return value can be ignored here because a failed read also turns ok() false.
    reader.request_id("id");
    EXPECT_EQ(reader.ok(), c.accepted) << c.json;
  }
}

TEST(ArgReader, TheFirstFailingKeyEndsTheReading) {
  const Json args = Json::parse(R"({"a":1,"b":"x"})");
  ArgReader reader("cmd", args);
  EXPECT_FALSE(reader.text("a").has_value());
  EXPECT_FALSE(reader.text("b").has_value());  // readable, but reading already ended
  // The error still names the first key, so the later read of b did not replace it.
  EXPECT_NE(reader.error().find("`a`"), std::string::npos);
}

TEST(ArgReader, OrNullKeysAcceptAbsenceAndNullButNotAnotherType) {
  const Json args = Json::parse(R"({"n":null,"s":"v","x":3})");
  ArgReader reader("cmd", args);
  using Read = std::optional<std::optional<std::string>>;
  // Two levels of optional keep the cases apart: an empty outer one is a failed read, an empty
  // inner one is a null or absent key.
  EXPECT_EQ(reader.text_or_null("n"), Read(std::optional<std::string>()));
  EXPECT_EQ(reader.text_or_null("missing"), Read(std::optional<std::string>()));
  EXPECT_EQ(reader.text_or_null("s"), Read(std::optional<std::string>("v")));
  EXPECT_TRUE(reader.ok());
  EXPECT_FALSE(reader.text_or_null("x").has_value());
  EXPECT_FALSE(reader.ok());
}


// The shell's reader gives what the library's strict reader gives, text for text.
TEST(WipingReader, ReadsEveryTextAsTheLibraryDoes) {
  const std::string texts[] = {
      // values the page and the stored record use
      R"({"op":"invoke","cmd":"keychain_set","args":{"name":"tokens","value":"AAAA"}})",
      R"([true,false,null,"",{},[],[[{}]]])",
      " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
      // numbers: 64-bit integers, wider ones as doubles, fractions and exponents
      R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
      R"([18446744073709551616,-9223372036854775809,1.5,-0.0,1e3,1E+3,1e-3,2.5e-400])",
      // strings: escapes, surrogate pairs, raw UTF-8
      R"(["\"\\\/\b\f\n\r\t","\u0000\u00e9\uFFFF","\ud83d\ude00","é€😀",""])",
      // repeated keys: the last value in the first place
      R"({"a":1,"b":2,"a":{"c":3}})",
      "\xEF\xBB\xBF{}",
      // refused alike
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "{} {}", "01", "-", "1.", ".5",
      "1e", "+1", "1e400", "-1e400", "tru", "nul", "True", "NaN", "[\"\\x\"]", "[\"\\u12\"]",
      "[\"\\ud83d\"]", "[\"\\ude00\"]", "[\"\\ud83d\\u0041\"]", "[\"a\nb\"]", "[\"\t\"]", std::string("[\"\0\"]", 5),
      "[\"\xC0\xAF\"]", "[\"\xE0\x80\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xFF\"]",
      "[\"\xC3\"]", "[\"abc", "\xEF\xBB{}",
      std::string(3000, '[') + std::string(3000, ']'),
  };
  for (const auto& text : texts) {
    const auto read = parse_wiping_json<Json>(text);
    // With exceptions switched off, the library reports a bad text as a discarded value instead of
    // throwing.
    const Json library = Json::parse(text, nullptr, false);
    ASSERT_EQ(read.has_value(), !library.is_discarded()) << text;
    if (read) {
      // Comparing the dumps is stricter than comparing the values: it also tells 1 from 1.0 and
      // shows the order of the keys.
      EXPECT_EQ(read->dump(), library.dump()) << text;
    }
  }
}

TEST(WipingReader, RefusesANulByteThatTheLibraryTakesForTheEnd) {
  // The explicit length 4 keeps the NUL and the brace after it in the string; a plain literal
  // would end at the NUL.
  EXPECT_TRUE(Json::parse(std::string("{}\0{", 4), nullptr, false).is_object());
  EXPECT_FALSE(parse_wiping_json<Json>(std::string("{}\0{", 4)));
}

TEST(WipingReader, RefusesARepeatedKeyWhenAsked) {
  // The second text repeats its key inside an object nested in an array, so the check has to work
  // below the top level too.
  for (const char* text : {R"({"a":1,"a":2})", R"([{"x":{"b":[],"b":[]}}])"}) {
    EXPECT_TRUE(parse_wiping_json<Json>(text)) << text;
    EXPECT_FALSE(parse_wiping_json<Json>(text, true)) << text;
  }
  // The same key in two objects is no repeat.
  EXPECT_TRUE(parse_wiping_json<Json>(R"([{"a":1},{"a":2,"b":{"a":3}}])", true));
}

}  // namespace
}  // namespace morvalen
