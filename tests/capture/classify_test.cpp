/*
 * Checks how decoded text becomes a preview of kind, issuer and account, or is refused, and checks
 * the text helpers on their own. Most of the classifier's rules are held in one table of named
 * cases, each run as a separate test. The helper tests cover removing control characters and
 * limiting length, repairing broken UTF-8, and trimming blanks, and the same effects can be seen
 * in the table's expected names.
 */
#include "capture/classify.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvalen::capture {
namespace {

using Opt = std::optional<std::string>;

// For a refused text only the flag is compared, so the later fields are left empty. For an
// accepted one, an issuer or account of nullopt means the name must be absent, not an empty
// string.
struct Case {
  const char* name;
  std::string text;
  bool accepted;
  std::string kind;
  Opt issuer;
  Opt account;
};

// Both names are exactly 80 characters long, but the second takes 160 bytes. A limit counted in
// bytes would cut it in half.
const std::string k80(80, 'a');
const std::string kE80 = [] {
  std::string s;
  for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
  return s;
}();

// GoogleTest finds this through the namespace of Case, so it has to stay beside the type. Failures
// then show the row's name instead of its raw contents.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClassifyTest : public ::testing::TestWithParam<Case> {};

// The refused rows show what a link needs: a well-formed host and port, and a secret with a value
// in the query. A secret in the fragment does not count. Parameter names are compared after
// decoding and without regard to case, and an empty secret followed by a filled one is accepted.
// Migration texts are recognised by their scheme, whatever follows it.
TEST_P(ClassifyTest, Preview) {
  const Case& c = GetParam();
  const auto preview = classify_capture_text(c.text);
  // Stops on a mismatch, so the preview is read below only when there is one.
  ASSERT_EQ(preview.has_value(), c.accepted) << c.text;
  if (!c.accepted) return;
  EXPECT_EQ(preview->kind, c.kind);
  EXPECT_EQ(preview->issuer, c.issuer);
  EXPECT_EQ(preview->account, c.account);
}

// Names are decoded, stripped of control characters and only then cut to 80 characters:
// controls_do_not_count has three controls among 80 letters and a final z, and just the z is cut.
// An issuer in the query beats the label's unless it is blank, and the first of two wins. A plus
// means a blank in the query but stays a plus in the label. The label splits at its first colon,
// so A:b:c gives the account b:c. Row names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, ClassifyTest,
    ::testing::Values(
        Case{"plain", "otpauth://totp/ACME:alice@example.com?secret=JBFHX9CSUMMI2IFV&issuer=ACME",
             true, "otpauth", "ACME", "alice@example.com"},
        Case{"capitals", "OTPAUTH://TOTP/ACME:ALICE?SECRET=JBSWY3DP", true, "otpauth", "ACME",
             "ALICE"},
        Case{"encoded_name", "otpauth://totp/Bank:bob?secr%65t=X", true, "otpauth", "Bank", "bob"},
        Case{"escaped_space", "otpauth://totp/My%20Bank:bob?secret=X", true, "otpauth", "My Bank",
             "bob"},
        Case{"plus_kept", "otpauth://totp/A+B:c+d?secret=X", true, "otpauth", "A+B", "c+d"},
        Case{"query_issuer_wins", "otpauth://totp/Label:acct?secret=X&issuer=Query%20Co", true,
             "otpauth", "Query Co", "acct"},
        Case{"query_issuer_plus_is_blank", "otpauth://totp/L:a?issuer=Query+Co&secret=X", true,
             "otpauth", "Query Co", "a"},
        Case{"empty_query_issuer", "otpauth://totp/Label:acct?issuer=&secret=X", true, "otpauth",
             "Label", "acct"},
        Case{"blank_query_issuer", "otpauth://totp/Label:acct?ISSUER=%20+&secret=X", true,
             "otpauth", "Label", "acct"},
        Case{"first_issuer_pair", "otpauth://totp/a?secret=X&issuer=One&issuer=Two", true,
             "otpauth", "One", "a"},
        Case{"no_colon", "otpauth://totp/%20alice%20?secret=X", true, "otpauth", std::nullopt,
             "alice"},
        Case{"empty_label", "otpauth://totp/?secret=X", true, "otpauth", std::nullopt,
             std::nullopt},
        Case{"no_path", "otpauth://totp?secret=X", true, "otpauth", std::nullopt, std::nullopt},
        Case{"empty_parts", "otpauth://totp/%20:%20?secret=X", true, "otpauth", std::nullopt,
             std::nullopt},
        Case{"trimmed_parts", "otpauth://totp/ ACME : alice ?secret=X", true, "otpauth", "ACME",
             "alice"},
        Case{"leading_slashes", "otpauth://totp///ACME:x?secret=X", true, "otpauth", "ACME", "x"},
        Case{"second_colon_in_account", "otpauth://totp/A:b:c?secret=X", true, "otpauth", "A",
             "b:c"},
        Case{"ampersand_ends_label", "otpauth://totp/A:b&c?secret=X", true, "otpauth", "A", "b"},
        Case{"long_issuer_cut", "otpauth://totp/" + k80 + "bbb:x?secret=X", true, "otpauth", k80,
             "x"},
        Case{"controls_do_not_count",
             "otpauth://totp/%01" + k80.substr(0, 40) + "%7F%C2%85" + k80.substr(40) +
                 "z:x?secret=X",
             true, "otpauth", k80, "x"},
        Case{"characters_not_bytes", "otpauth://totp/" + kE80 + "%C3%A9:x?secret=X", true,
             "otpauth", kE80, "x"},
        Case{"broken_escape_sequence", "otpauth://totp/%E2%82:acct%ZZ%?secret=X", true, "otpauth",
             "\xEF\xBF\xBD", "acct%ZZ%"},
        Case{"invalid_utf8_issuer_param", "otpauth://totp/a?secret=X&issuer=%FFco", true, "otpauth",
             "\xEF\xBF\xBD"
             "co",
             "a"},
        Case{"white_space_around", " \n\totpauth://totp/A:b?secret=X\r\n ", true, "otpauth", "A",
             "b"},
        Case{"migration", "otpauth-migration://offline?data=CjEKCkhlbGxv", true, "migration",
             std::nullopt, std::nullopt},
        Case{"migration_after_blanks", "  \n otpauth-migration:anything", true, "migration",
             std::nullopt, std::nullopt},
        Case{"migration_capitals", "OTPAUTH-MIGRATION://offline", true, "migration", std::nullopt,
             std::nullopt},
        Case{"empty_secret", "otpauth://totp/A:b?secret=&issuer=A", false, "", {}, {}},
        Case{"secret_without_value", "otpauth://totp/A:b?secret", false, "", {}, {}},
        Case{"empty_then_other_secret", "otpauth://totp/A:b?secret=&Secret=Y", true, "otpauth", "A",
             "b"},
        Case{"no_secret", "otpauth://totp/A:b?issuer=A", false, "", {}, {}},
        Case{"no_query", "otpauth://totp/A:b", false, "", {}, {}},
        Case{"secret_in_fragment", "otpauth://totp/A:b#secret=X", false, "", {}, {}},
        Case{"bad_port", "otpauth://totp:99999/A:b?secret=X", false, "", {}, {}},
        Case{"blank_in_host", "otpauth://to tp/A:b?secret=X", false, "", {}, {}},
        Case{"brackets_in_host", "otpauth://a<b>/A:b?secret=X", false, "", {}, {}},
        Case{"escape_in_host", "otpauth://t%6Ftp/A:b?secret=X", true, "otpauth", "A", "b"},
        Case{"single_slash", "otpauth:/totp/A:b?secret=X", false, "", {}, {}},
        Case{"web_address", "https://example.com/?secret=X", false, "", {}, {}},
        Case{"plain_text", "hello world", false, "", {}, {}}, Case{"empty", "", false, "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SanitizeLabel, DropsControlsAndCountsCharacters) {
  // Some literals are split because a hex escape takes in every hex digit after it; without the
  // break, the letter b after \x01 would become part of the escape. The limit counts characters
  // that remain: two controls before abcd with a limit of 3 still give abc, and a four-byte symbol
  // counts as one.
  struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"abc", 80, "abc"},
      {"a\x01"
       "b\x1F"
       "c\x7F",
       80, "abc"},
      {"x\xC2\x80y\xC2\x9Fz\xC2\xA0", 80, "xyz\xC2\xA0"},  // C1 controls go, NBSP stays
      {"abcdef", 3, "abc"},
      {"\x01\x02"
       "abcd",
       3, "abc"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"\xF0\x9F\x94\x91key", 2, "\xF0\x9F\x94\x91k"},
      {"", 80, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_label(c.in, c.limit), c.out) << c.in;
}

TEST(Utf8ReplaceInvalid, EachBrokenSequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  // A sequence that starts correctly but is cut short becomes one replacement, and the character
  // after it is kept: E2 82 followed by A gives one mark and the A. Bytes that cannot form a valid
  // start are replaced one by one, so the surrogate ED A0 80 gives three marks, because A0 may not
  // follow ED.
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xE2\x82", r},
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xF0\x9F\x98"
       "A",
       r + "A"},
      {"\xC0\x80", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xFF", r},
      {"a\x80"
       "b",
       "a" + r + "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << c.in;
}

TEST(TrimWhiteSpace, UnicodeBlanksAtBothEnds) {
  // Blanks inside the text stay; only the two ends are trimmed.
  EXPECT_EQ(trim_white_space(" \t\n x y \r"), "x y");
  // A no-break space and an ideographic space lead, and a line separator ends the text. Label
  // cleaning keeps the no-break space, so removing it at the ends is this function's work.
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace morvalen::capture
