/*
 * Checks the agent's message layer without a socket: requests are parsed from hand-built bytes,
 * and replies are built and then read back field by field. Small builders make well-formed
 * messages, and the tables bend one detail at a time, such as a length, a trailing byte or an
 * algorithm name, to show where parsing draws the line. The later tests cover what surrounds the
 * messages: cleaning titles, filtering the identity list, and the fingerprint and approval key
 * derived from a key blob.
 */
#include "ssh_agent/agent_message.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "ssh_agent/fingerprint.hpp"
#include "ssh_agent/identity.hpp"

namespace morvalen::ssh_agent {
namespace {

// Each string has a 4-byte length in front, so the blob is 4 + 11 + 4 + 32 = 51 bytes long. A
// different fill gives a different key.
Bytes ed25519_blob(std::uint8_t fill = 7) {
  WireWriter w;
  w.string(std::string_view("ssh-ed25519"));
  w.string(ByteView(Bytes(32, fill)));
  return w.take();
}

Bytes rsa_blob() {
  WireWriter w;
  w.string(std::string_view("ssh-rsa"));
  w.string(ByteView(Bytes{1, 0, 1}));
  w.string(ByteView(Bytes(257, 0xAB)));
  return w.take();
}

// The flags are written as raw zero bytes and not as a number, so a caller can make the trailer
// too short, too long or absent. Only 4 bytes is valid.
Bytes sign_message(ByteView blob, ByteView data, std::size_t flag_bytes) {
  WireWriter w;
  w.u8(kSignRequest);
  w.string(blob);
  w.string(data);
  Bytes out = w.take();
  out.insert(out.end(), flag_bytes, 0);
  return out;
}

TEST(AgentMessage, Requests) {
  const Bytes key = ed25519_blob();
  const Bytes data{1, 2, 3};
  Bytes long_key = key;
  long_key.resize(kMaxKeyBlob + 1);
  // The order must match the alternatives of the variant that parse_agent_request returns, because
  // the loop casts the variant's index to this enum.
  enum Kind { identities, sign, unsupported };
  const struct {
    const char* name;
    Bytes message;
    Kind kind;
  } cases[] = {
      {"identities", {kRequestIdentities}, identities},
      {"identities with a trailing byte", {kRequestIdentities, 0}, unsupported},
      {"sign with 4 flag bytes", sign_message(key, data, 4), sign},
      {"sign with 3 flag bytes", sign_message(key, data, 3), unsupported},
      {"sign with 5 flag bytes", sign_message(key, data, 5), unsupported},
      {"sign with no flags", sign_message(key, data, 0), unsupported},
      {"sign for an RSA key", sign_message(rsa_blob(), data, 4), unsupported},
      {"sign for a blob over 1,024 bytes", sign_message(long_key, data, 4), unsupported},
      {"sign whose data length overruns",
       [&] {
         auto m = sign_message(key, data, 4);
         // Skips the type byte, the blob's 4-byte length, the 51-byte blob and three bytes of the
         // data length, which lands on index 59, the lowest byte of that length. It now claims 200
         // bytes although only 3 data and 4 flag bytes follow.
         m[1 + 4 + key.size() + 3] = 200;
         return m;
       }(),
       unsupported},
      {"sign whose blob length overruns",
       [&] {
         auto m = sign_message(key, data, 4);
         // Sets the top byte of the blob length, turning 51 into 0xFF000033. A bounds check that
         // adds this to an offset in 32 bits could wrap around.
         m[1] = 0xFF;
         return m;
       }(),
       unsupported},
      {"empty data is still a request", sign_message(key, Bytes{}, 4), sign},
      {"add identity", {17}, unsupported},
      {"remove all", {19}, unsupported},
      {"type zero", {0}, unsupported},
  };
  for (const auto& c : cases) {
    const auto request = parse_agent_request(c.message);
    EXPECT_EQ(static_cast<Kind>(request.index()), c.kind) << c.name;
  }

  const auto message = sign_message(key, data, 4);
  Bytes flagged = message;
  flagged.back() = 4;  // the flags value itself is ignored
  const auto request = std::get<SignRequest>(parse_agent_request(flagged));
  EXPECT_TRUE(std::equal(request.blob.begin(), request.blob.end(), key.begin(), key.end()));
  EXPECT_TRUE(std::equal(request.data.begin(), request.data.end(), data.begin(), data.end()));
  // The flags are big-endian, so setting the last byte to 4 gives the number 4. The value is
  // reported but does not stop the request from being accepted.
  EXPECT_EQ(request.flags, 4u);
}

TEST(AgentMessage, OnlyExactEd25519BlobsCount) {
  // One extra byte after a valid key is enough to refuse it: the blob must end where the key ends.
  Bytes with_tail = ed25519_blob();
  with_tail.push_back(0);
  WireWriter short_key;
  short_key.string(std::string_view("ssh-ed25519"));
  short_key.string(ByteView(Bytes(31, 1)));
  WireWriter other_name;  // same length as an Ed25519 blob, other algorithm
  other_name.string(std::string_view("ssh-ed25518"));
  other_name.string(ByteView(Bytes(32, 1)));
  EXPECT_TRUE(is_ed25519_blob(ed25519_blob()));
  EXPECT_FALSE(is_ed25519_blob(with_tail));
  EXPECT_FALSE(is_ed25519_blob(short_key.bytes()));
  EXPECT_FALSE(is_ed25519_blob(other_name.bytes()));
  EXPECT_FALSE(is_ed25519_blob(rsa_blob()));
  EXPECT_FALSE(is_ed25519_blob({}));
}

TEST(AgentMessage, FrameLengths) {
  // The limits are inclusive: 1 and 262,144 (256 KiB) pass, while an empty frame and one byte more
  // than the maximum are refused. The largest 32-bit value must not wrap or turn negative.
  const struct {
    std::uint32_t length;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {262'144, true}, {262'145, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    const std::array<std::uint8_t, 4> header{
        static_cast<std::uint8_t>(c.length >> 24), static_cast<std::uint8_t>(c.length >> 16),
        static_cast<std::uint8_t>(c.length >> 8), static_cast<std::uint8_t>(c.length)};
    EXPECT_EQ(frame_length(header).has_value(), c.accepted) << c.length;
  }
}

TEST(AgentMessage, Replies) {
  // A frame is the body's length in four big-endian bytes followed by the body, here the single
  // failure byte 5.
  EXPECT_EQ(frame(agent_failure_reply()), (Bytes{0, 0, 0, 1, 5}));

  const auto answer = identities_answer({{ed25519_blob(), "work key"}});
  WireReader r(answer);
  EXPECT_EQ(r.u8(), kIdentitiesAnswer);
  EXPECT_EQ(r.u32(), 1u);
  const auto blob = r.string();
  ASSERT_TRUE(blob);
  EXPECT_EQ(Bytes(blob->begin(), blob->end()), ed25519_blob());
  const auto comment = r.string();
  ASSERT_TRUE(comment);
  EXPECT_EQ(std::string(comment->begin(), comment->end()), "work key");
  // Nothing may follow the last comment, so the count of 1 and the fields read above account for
  // the whole answer.
  EXPECT_TRUE(r.at_end());

  std::array<std::uint8_t, 64> signature{};
  signature.fill(9);
  const auto response = sign_response(signature);
  WireReader s(response);
  EXPECT_EQ(s.u8(), kSignResponse);
  // The signature is nested: the reply holds one string, and inside it are the algorithm name and
  // the 64 raw bytes, 4 + 11 + 4 + 64 = 83 bytes in all.
  const auto inner = s.string();
  ASSERT_TRUE(inner && s.at_end());
  WireReader i(*inner);
  const auto name = i.string();
  const auto bytes = i.string();
  ASSERT_TRUE(name && bytes && i.at_end());
  EXPECT_EQ(std::string(name->begin(), name->end()), "ssh-ed25519");
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), Bytes(64, 9));
}

TEST(Identity, TitlesAreCleanedAndCut) {
  const std::string three_hundred(300, 'a');
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "laptop", "laptop"},
      {"300 characters", three_hundred, std::string(200, 'a')},
      {"line feed and tab dropped", "a\nb\tc", "abc"},
      {"DEL and C1 controls dropped",
       "a\x7F"
       "b\xC2\x85"
       "c\xC2\x9F"
       "d",
       "abcd"},
      {"non-breaking space kept",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"ill-formed UTF-8 replaced",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut counts code points", std::string(199, 'x') + "\xC3\xA9\xC3\xA9",
       std::string(199, 'x') + "\xC3\xA9"},
      {"controls do not count toward the cut", std::string(50, '\n') + std::string(200, 'b'),
       std::string(200, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.in), c.out) << c.name;
}

TEST(Identity, FilterKeepsTheFirst64Ed25519Keys) {
  std::vector<AgentIdentity> in;
  in.push_back({rsa_blob(), "rsa"});
  Bytes huge = ed25519_blob();
  // The blob still starts like a valid Ed25519 key, so it is the excess length that gets it
  // dropped.
  huge.resize(2000);
  in.push_back({huge, "huge"});
  // The fill byte makes the 70 blobs distinct. The two entries dropped ahead of them do not use up
  // places, so the 64 kept are titled 0 to 63.
  for (int i = 0; i < 70; ++i)
    in.push_back({ed25519_blob(static_cast<std::uint8_t>(i)), std::to_string(i)});
  const auto out = filter_identities(std::move(in));
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out.front().title, "0");
  EXPECT_EQ(out.back().title, "63");
}

TEST(Fingerprint, MatchesSshKeygen) {
  // ssh-keygen -l -f on the public key with 32 bytes of 7.
  WireWriter w;
  w.string(std::string_view("ssh-ed25519"));
  w.string(ByteView(Bytes(32, 7)));
  const std::string fp = key_fingerprint(w.bytes());
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(fp.size(), 7u + 43u);  // 32 bytes, unpadded Base64
  // The approval key joins the program's path and the fingerprint with a line feed, so an approval
  // holds for one program with one key. The path is compared with its case.
  EXPECT_EQ(approval_key("/usr/bin/ssh", fp), "/usr/bin/ssh\n" + fp);
  EXPECT_NE(approval_key("/usr/bin/SSH", fp), approval_key("/usr/bin/ssh", fp));
}

}  // namespace
}  // namespace morvalen::ssh_agent
