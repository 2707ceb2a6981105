/*
 * Checks minisign key and signature parsing, verification, the package check that works on base64
 * text, and strict UTF-8 decoding. The minisign tool makes two key pairs and six signatures once
 * for the whole suite; the tests read these and alter only copies, so they can run in any order.
 * Most refusals start from input shown to be good and change one thing, so that a failure can be
 * traced to that change.
 */
#include <gtest/gtest.h>

#include "app/updater/minisign.hpp"
#include "app/updater/package_signature.hpp"
#include "fakes/temp_dir.hpp"
#include "minisign_tool.hpp"

namespace morvalen::updater {
namespace {

using testing::b64;
using testing::MinisignKey;

// Only a view: the string must outlive it. A temporary such as package + "x" lasts until the end
// of the full expression, long enough for the call it is passed to.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two key pairs and signatures made by the minisign command, shared by the tests.
class MinisignTest : public ::testing::Test {
 protected:
  // The order matters: the folder comes before the keys made in it, and the package file is
  // written before it is signed.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    key_ = new MinisignKey(testing::make_minisign_key(dir_->path(), "a"));
    other_ = new MinisignKey(testing::make_minisign_key(dir_->path(), "b"));
    const auto file = dir_->path() / "package";
    testing::write_bytes(file, std::vector<std::uint8_t>(kPackage.begin(), kPackage.end()));
    // The third argument becomes the trusted comment, whose fields are separated by tabs; a fourth
    // argument of true asks for the legacy form.
    prehashed_ = new std::string(testing::minisign_sign(*key_, file, "timestamp:1\tversion:0.2.0"));
    legacy_ = new std::string(testing::minisign_sign(*key_, file, "version:0.2.0", true));
    by_other_ = new std::string(testing::minisign_sign(*other_, file, "version:0.2.0"));
    no_version_ = new std::string(testing::minisign_sign(*key_, file, "timestamp:1\tfile:package"));
    two_versions_ =
        new std::string(testing::minisign_sign(*key_, file, "version:0.2.0\tversion:0.3.0"));
    // The version field is right and only the two bytes at the end are not UTF-8, so a refusal
    // comes from the encoding.
    not_utf8_ = new std::string(testing::minisign_sign(*key_, file, "version:0.2.0\t\xff\xfe"));
  }
  // The shared objects are plain pointers and must be deleted by hand, the folder last. They start
  // as null, so this also works when the setup stopped early.
  static void TearDownTestSuite() {
    for (auto* s : {prehashed_, legacy_, by_other_, no_version_, two_versions_, not_utf8_})
      delete s;
    delete key_;
    delete other_;
    delete dir_;
  }

  // Reads the parse result unchecked, so pass only keys the tool made.
  static MinisignPublicKey public_key(const MinisignKey& key) {
    return *parse_minisign_public_key(key.public_text());
  }

  static constexpr std::string_view kPackage = "the new executable\n";
  static inline testing::TempDir* dir_;
  static inline MinisignKey* key_;
  static inline MinisignKey* other_;
  static inline std::string *prehashed_, *legacy_, *by_other_, *no_version_, *two_versions_,
      *not_utf8_;
};

TEST_F(MinisignTest, TheToolsSignaturesVerifyInBothFormsAndNothingElseDoes) {
  ASSERT_FALSE(prehashed_->empty());
  ASSERT_FALSE(legacy_->empty());
  const auto key = public_key(*key_);
  const std::string package(kPackage);
  const auto prehashed = parse_minisign_signature(*prehashed_);
  const auto legacy = parse_minisign_signature(*legacy_);
  ASSERT_TRUE(prehashed && legacy);
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(prehashed->trusted_comment, "timestamp:1\tversion:0.2.0");
  EXPECT_TRUE(minisign_verify(key, *prehashed, bytes_of(package)));
  EXPECT_TRUE(minisign_verify(key, *legacy, bytes_of(package)));

  std::string tampered = package;
  // Flips the lowest bit, turning the leading 't' into 'u' while the length stays the same.
  tampered[0] ^= 1;
  EXPECT_FALSE(minisign_verify(key, *prehashed, bytes_of(tampered)));
  EXPECT_FALSE(minisign_verify(key, *legacy, bytes_of(tampered)));
  EXPECT_FALSE(minisign_verify(key, *prehashed, bytes_of(package + "x")));

  // The trusted comment is bound by the global signature.
  auto comment_changed = *prehashed;
  // The signature over the package is untouched and still fits, so only the check that covers the
  // comment can refuse this.
  comment_changed.trusted_comment = "timestamp:1\tversion:9.9.9";
  EXPECT_FALSE(minisign_verify(key, comment_changed, bytes_of(package)));
  // A legacy signature claimed as prehashed, and the reverse, fail.
  auto flipped = *legacy;
  // The legacy form signs the file's bytes and the prehashed form signs their hash, so the flag
  // makes the check run over the wrong message.
  flipped.prehashed = true;
  EXPECT_FALSE(minisign_verify(key, flipped, bytes_of(package)));
}

TEST_F(MinisignTest, TheKeyIdAndTheKeyMustBothMatch) {
  const auto signature = *parse_minisign_signature(*prehashed_);
  const std::string package(kPackage);
  auto wrong_id = public_key(*key_);
  // The key bytes are still right and would verify; the id alone must be enough to refuse.
  wrong_id.key_id[0] ^= 1;
  EXPECT_FALSE(minisign_verify(wrong_id, signature, bytes_of(package)));
  // Another key under the signer's key id.
  auto other_key = public_key(*other_);
  // Makes sure the ids differ to begin with, so that copying the id really matters and the refusal
  // below comes from the key bytes.
  ASSERT_NE(other_key.key_id, public_key(*key_).key_id);
  other_key.key_id = public_key(*key_).key_id;
  EXPECT_FALSE(minisign_verify(other_key, signature, bytes_of(package)));
}

TEST_F(MinisignTest, MalformedKeyAndSignatureFilesAreRefused) {
  const std::string key_text = key_->public_text();
  const auto nl = key_text.find('\n');
  const std::string comment = key_text.substr(0, nl + 1);
  // The second line without its newline, so the cases below can add their own ending.
  const std::string key_line = key_text.substr(nl + 1, key_text.find('\n', nl + 1) - nl - 1);
  EXPECT_TRUE(parse_minisign_public_key(key_text));
  EXPECT_TRUE(parse_minisign_public_key(comment + key_line));  // no final newline
  // 42 bytes is the right length, 2 for the algorithm, 8 for the key id and 32 for the key, so the
  // algorithm is all that is wrong.
  std::vector<std::uint8_t> other_alg(42, 0);
  other_alg[0] = 'E';
  other_alg[1] = 'D';  // signatures only; a key is always "Ed"
  // The short key drops 4 base64 characters, which is 3 bytes: it still decodes, but to 39 bytes
  // instead of 42.
  for (const std::string& bad : {
           key_line + "\n",                                    // no comment line
           comment + key_line.substr(0, key_line.size() - 4),  // short key
           comment + key_line + "!",                           // not base64
           comment + base64_encode(other_alg, Base64Form::standard),
           comment + key_line + "\nextra\n",                // a third line
           std::string("trusted comment: x\n") + key_line,  // wrong comment kind
       }) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
  // A signature line whose algorithm is neither "Ed" nor "ED".
  const std::vector<std::uint8_t> alg_xx = [] {
    // Again the right length, 2 + 8 + 64 = 74 bytes, so the refusal is due to the algorithm.
    std::vector<std::uint8_t> v(74, 0);
    v[0] = 'X';
    v[1] = 'X';
    return v;
  }();
  const auto lines = [&](const std::string& sig) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Takes only text that ends in a newline; anything after the last one is dropped.
    for (std::size_t nl2; (nl2 = sig.find('\n', start)) != std::string::npos; start = nl2 + 1) {
      out.push_back(sig.substr(start, nl2 - start));
    }
    return out;
  }(*prehashed_);
  ASSERT_EQ(lines.size(), 4u);
  const auto join = [](std::vector<std::string> l) {
    std::string s;
    for (const auto& x : l) s += x + "\n";
    return s;
  };
  // Each row spoils one line. The 64-byte global signature is 88 base64 characters; without the
  // first 4 it still decodes, to 61 bytes.
  const std::vector<std::vector<std::string>> bad_sigs = {
      {lines[0], lines[1], lines[2]},                  // no global signature
      {lines[0], lines[1] + "=", lines[2], lines[3]},  // bad base64 fill
      {lines[0], base64_encode(alg_xx, Base64Form::standard), lines[2], lines[3]},
      {lines[0], lines[1], "untrusted comment: x", lines[3]},  // comment kind
      {lines[0], lines[1], lines[2], lines[3].substr(4)},      // short global
      {"trusted comment: x", lines[1], lines[2], lines[3]},
  };
  // Shows that splitting and joining gives back a file that parses, so the rows below fail through
  // their own change.
  EXPECT_TRUE(parse_minisign_signature(join(lines)));
  for (const auto& l : bad_sigs) EXPECT_FALSE(parse_minisign_signature(join(l))) << join(l);
}

TEST_F(MinisignTest, PackageCheckTakesBase64FilesAndTheSignedVersion) {
  const std::string package(kPackage);
  const std::string pubkey = key_->pubkey_setting();
  // version is what the caller expects to find in the signed comment; require_version says whether
  // a comment without one is refused.
  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string_view version;
    bool require_version;
    bool valid;
  };
  // Versions are compared as text, so "0.2.0+b1" does not match a signed "0.2.0". With two version
  // fields a matching first one is not enough: 0.3.0 in the second refuses the package. The row
  // without fill cuts at the first '=', so it needs a signature file whose length is not a
  // multiple of three; keep that in mind when changing the comment text.
  const std::vector<Case> cases = {
      {"good", pubkey, b64(*prehashed_), "0.2.0", true, true},
      {"legacy form", pubkey, b64(*legacy_), "0.2.0", true, true},
      {"signed by another key", pubkey, b64(*by_other_), "0.2.0", true, false},
      {"key of the other signer", other_->pubkey_setting(), b64(*prehashed_), "0.2.0", true, false},
      {"comment names another version", pubkey, b64(*prehashed_), "0.2.1", true, false},
      {"version must match as text", pubkey, b64(*prehashed_), "0.2.0+b1", true, false},
      {"no version when one is required", pubkey, b64(*no_version_), "0.2.0", true, false},
      {"no version when none is required", pubkey, b64(*no_version_), "0.2.0", false, true},
      {"a second version field differs", pubkey, b64(*two_versions_), "0.2.0", true, false},
      {"comment not UTF-8", pubkey, b64(*not_utf8_), "0.2.0", true, false},
      {"signature not base64", pubkey, "not base64!", "0.2.0", true, false},
      {"signature base64 without fill", pubkey,
       b64(*prehashed_).substr(0, b64(*prehashed_).find('=')), "0.2.0", true, false},
      {"public key not base64", "@@@@", b64(*prehashed_), "0.2.0", true, false},
      {"public key not UTF-8", b64("untrusted comment: \xc0\xaf\n"), b64(*prehashed_), "0.2.0",
       true, false},
      {"signature text is the raw file", pubkey, *prehashed_, "0.2.0", true, false},
  };
  for (const auto& c : cases) {
    const SignatureRules rules{c.pubkey, c.version, c.require_version};
    EXPECT_EQ(package_signature_valid(rules, c.signature, bytes_of(package)), c.valid) << c.name;
  }
  // The same good signature over other bytes.
  const SignatureRules rules{pubkey, "0.2.0", true};
  // The rules and signature are those of the good row, so the added space is the only reason to
  // refuse.
  EXPECT_FALSE(package_signature_valid(rules, b64(*prehashed_), bytes_of(package + " ")));
}

TEST(Utf8, StrictDecodingRules) {
  // The second row holds valid sequences of two, three and four bytes. Among the bad ones, c0 af
  // and e0 80 af spell 2f in more bytes than it needs, ed a0 80 would be U+D800, f4 90 80 80 would
  // be U+110000, one past the end, and e2 82 is the euro sign without its last byte.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", true},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},
      {"\x80", false},  // a lone continuation byte
      {"\xff", false},
  };
  for (const auto& [text, ok] : cases) {
    // PrintToString escapes the broken bytes, which keeps a failure message readable. The leading
    // :: is needed because morvalen has a testing namespace of its own.
    EXPECT_EQ(is_utf8(bytes_of(text)), ok) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace morvalen::updater
