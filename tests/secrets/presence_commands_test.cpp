/*
 * Drives the presence key and user presence commands as the app's callers do, with the fixture's
 * scripted fake Hello behind them. A call goes in as JSON, and the test checks three things that
 * come out: the answer or error code, the lines left in the log file, and the fake's own state,
 * such as its key names and call counts. The fake's script and the log file persist between calls
 * within a test, so loops over outcomes clear both before each case. Messages are built locally as
 * length-prefixed fields, which lets a test break the layout one byte at a time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "secrets/hello_fixture.hpp"
#include "secrets/presence_key.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using testing::log_lines;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// Encodes each part as a two-byte length, high byte first, followed by its bytes. "user-1" becomes
// 00 06 and six characters; a part of 1,993 bytes starts with 07 c9. An empty part is just 00 00.
// Sizes above 65,535 would lose their upper bits, so parts must stay below that.
Bytes fields(const std::vector<std::string>& parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(p.size() & 0xff));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A well-formed message of six fields, 88 bytes with the default purpose: 12 bytes of lengths and
// 76 of text. Only the purpose varies, so a refusal of approval("approve-delete") can come from
// nothing else.
Bytes approval(const std::string& purpose = "approve-unlock") {
  return fields(
      {"tavimoro/v1/device-presence", "user-1", "device-9", purpose, "req-77", "challenge-bytes"});
}

// The form the sign command expects: URL alphabet, no trailing fill.
std::string url(const Bytes& bytes) { return base64_encode(bytes, Base64Form::url_nofill); }

class PresenceCommandsTest : public testing::HelloAppTest {
 protected:
  // The base SetUp has to come first, since the call below already needs the app it prepares.
  void SetUp() override {
    HelloAppTest::SetUp();
    // Lines of the presence commands are written once a biometric command has run.
    ASSERT_EQ(call("biometric_available").value, Json(true));
  }
  // Takes the text as it is sent, not the bytes, so that tests can pass text that is not valid
  // base64url.
  Answer sign(const std::string& message, const std::string& reason = "Aprobar") {
    return call("presence_key_sign", {{"messageB64url", message}, {"reason", reason}});
  }
  // Returns a value, so it cannot use gtest's ASSERT macros, which need a void function. A failed
  // answer is recorded by EXPECT and ends in empty bytes; without that early return, at() would be
  // applied to an error value.
  Bytes ensure_spki() {
    const auto answer = call("presence_key_ensure");
    EXPECT_TRUE(answer.ok) << answer.value;
    if (!answer.ok) return {};
    // Exactly alg and publicKey: a further member in the answer would fail here.
    EXPECT_EQ(answer.value.size(), 2u);
    EXPECT_EQ(answer.value.at("alg"), Json("RS256"));
    return base64_decode(answer.value.at("publicKey").get<std::string>(), Base64Form::url_nofill)
        .value_or(Bytes{});
  }
};

TEST_F(PresenceCommandsTest, EnsureSignAndDeleteWithAnRs256Key) {
  EXPECT_EQ(call("presence_key_available").value, Json(true));
  const Bytes spki = ensure_spki();
  EXPECT_GE(spki.size(), kPresenceMinSpki);
  // The key has one fixed name, which other tests also use to look it up or remove it.
  EXPECT_EQ(hello->key_names(), Strings{"tavimoro-presence"});
  // The key that opens is kept: a second ensure answers the same public key.
  EXPECT_EQ(ensure_spki(), spki);
  // Two ensures, one create: the second call opened the existing key.
  EXPECT_EQ(hello->counts.create, 1);

  for (const char* purpose : {"approve-unlock", "approve-signin"}) {
    const Bytes message = approval(purpose);
    const auto answer = sign(url(message));
    ASSERT_TRUE(answer.ok) << answer.value;
    const auto signature = base64_decode(answer.value.get<std::string>(), Base64Form::url_nofill);
    ASSERT_TRUE(signature.has_value());
    EXPECT_GE(signature->size(), kPresenceMinSignature);
    EXPECT_TRUE(testing::verify_rs256(spki, message, *signature)) << purpose;
    // One bit of the last challenge byte is flipped ('s' becomes 'r'), so the signature must cover
    // the message to its very end.
    Bytes other = message;
    other.back() ^= 1;
    EXPECT_FALSE(testing::verify_rs256(spki, other, *signature));
  }
  // Trailing fill is taken off before the text is read.
  const auto padded = sign(url(approval()) + "==");
  ASSERT_TRUE(padded.ok) << padded.value;

  EXPECT_TRUE(is_null(call("presence_key_delete")));
  EXPECT_TRUE(hello->key_names().empty());
  EXPECT_TRUE(is_null(call("presence_key_delete")));  // no key: still null
  // Signing does not create a missing key; only ensure does.
  EXPECT_TRUE(is_code(sign(url(approval())), ErrorCode::not_found));
  // The log still holds the whole test, so this also shows that the successful ensures, signatures
  // and deletes before it, and the delete without a key, wrote nothing.
  EXPECT_EQ(log_lines(), (Strings{"presence-key-sign not_found"}));
  // A new key after the delete.
  EXPECT_NE(ensure_spki(), spki);
}

// A key exists before the bad messages are sent, so a refusal cannot be mistaken for the not_found
// a missing key gives.
TEST_F(PresenceCommandsTest, MalformedMessagesAreInvalidInput) {
  ensure_spki();
  const int signs = hello->counts.sign;
  Bytes seventh = approval();
  seventh.push_back(0);
  seventh.push_back(0);  // a seventh field, empty
  const Bytes last_empty =
      fields({"tavimoro/v1/device-presence", "u", "d", "approve-unlock", "r", ""});
  // The label is compared exactly, without trimming: one trailing blank makes it another label.
  const Bytes blank_label =
      fields({"tavimoro/v1/device-presence ", "u", "d", "approve-unlock", "r", "c"});
  const Bytes five = fields({"tavimoro/v1/device-presence", "u", "d", "approve-unlock", "r"});
  const Bytes empty_user =
      fields({"tavimoro/v1/device-presence", "", "d", "approve-unlock", "r", "c"});
  const Bytes other_purpose = approval("approve-delete");
  const Bytes upper_purpose = approval("Approve-unlock");
  // A single byte cannot hold a two-byte length, so it must be refused rather than ignored as a
  // remainder.
  Bytes lone_byte = approval();
  lone_byte.push_back(0);
  // The added length says 5 but only two bytes follow; reading it without a bounds check would run
  // past the message.
  Bytes overlong = approval();
  overlong.insert(overlong.end(), {0x00, 0x05, 'a', 'b'});  // a length beyond the end
  // Six lengths take 12 bytes and the first five fields 27 + 1 + 1 + 14 + 1 = 44, so 1,993 more
  // make 2,049, one over the limit.
  Bytes big = fields({"tavimoro/v1/device-presence", "u", "d", "approve-unlock", "r",
                      std::string(1993, 'c')});  // 2,049 bytes
  ASSERT_EQ(big.size(), 2049u);
  // The largest message takes 2,731 characters, so this is too long. It is also 4 * 683 + 1, a
  // length that unfilled base64 never has.
  const std::string chars_2733(2733, 'A');

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"seventh empty field", url(seventh)},
      {"last field empty", url(last_empty)},
      {"label with a trailing blank", url(blank_label)},
      {"five fields", url(five)},
      {"empty user id", url(empty_user)},
      {"unknown purpose", url(other_purpose)},
      {"purpose in another case", url(upper_purpose)},
      {"one byte left over", url(lone_byte)},
      {"length beyond the end", url(overlong)},
      {"2,049 bytes", url(big)},
      {"2,733 characters", chars_2733},
      {"2,733 characters and fill", chars_2733 + "="},
      {"empty", ""},
      {"only fill", "=="},
      {"standard alphabet", base64_encode(approval(), Base64Form::standard_nofill) + "+/"},
      {"fill inside", url(approval()).insert(4, "=")},
      {"a blank", url(approval()) + " "},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_TRUE(is_code(sign(text), ErrorCode::invalid_input)) << name;
  }
  // Refusal comes before the key is used: the count taken after the ensure has not moved, so the
  // user is not prompted for a message that would be refused anyway.
  EXPECT_EQ(hello->counts.sign, signs);
  EXPECT_TRUE(log_lines().empty());  // refused before the worker: no line

  // The largest message: 2,048 bytes, 2,731 characters.
  Bytes largest = fields(
      {"tavimoro/v1/device-presence", "u", "d", "approve-unlock", "r", std::string(1992, 'c')});
  ASSERT_EQ(largest.size(), 2048u);
  EXPECT_TRUE(sign(url(largest)).ok);
}

TEST_F(PresenceCommandsTest, OnlyTheMainWindowReachesThePresenceKey) {
  ensure_spki();
  // Taken after the ensure, so that the calls from the other windows must add nothing to it.
  const int calls = hello->counts.hello_calls();
  // dispatch skips the shell's allow list, so this loop tests the commands' own window check.
  // Availability answers a plain false there, while the others give an error.
  for (const char* window : {"quick", "capture"}) {
    EXPECT_EQ(dispatch(window, "presence_key_available").value, Json(false)) << window;
    EXPECT_TRUE(is_code(dispatch(window, "presence_key_ensure"), ErrorCode::permission_denied));
    EXPECT_TRUE(is_code(dispatch(window, "presence_key_delete"), ErrorCode::permission_denied));
    // Before the message is looked at: a bad message is still permission_denied.
    EXPECT_TRUE(
        is_code(dispatch(window, "presence_key_sign", {{"messageB64url", "!"}, {"reason", ""}}),
                ErrorCode::permission_denied));
    EXPECT_TRUE(is_code(
        dispatch(window, "presence_key_sign", {{"messageB64url", url(approval())}, {"reason", ""}}),
        ErrorCode::permission_denied));
  }
  EXPECT_EQ(hello->counts.hello_calls(), calls);
  EXPECT_EQ(hello->key_names(), Strings{"tavimoro-presence"});
  EXPECT_TRUE(log_lines().empty());  // the window check leaves no line
  // verify_user_presence has no check of its own.
  EXPECT_EQ(dispatch("quick", "verify_user_presence", {{"reason", "x"}}).value, Json(true));
  // The shell's allow list stops the quick window before the dispatcher.
  const auto refused = call("presence_key_ensure", Json::object(), "quick");
  // The shell's refusal carries a text, not one of the error codes, so it is matched by its
  // wording.
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("not allowed"), std::string::npos);
}

TEST_F(PresenceCommandsTest, SigningOutcomes) {
  ensure_spki();
  const std::string message = url(approval());
  // A user who declines is not an error when signing: the command answers null and leaves no line.
  for (const std::uint32_t status :
       {platform::key_status::user_canceled, platform::key_status::user_prefers_password}) {
    hello->script.sign_status = status;
    EXPECT_TRUE(is_null(sign(message))) << status;
  }
  EXPECT_TRUE(log_lines().empty());

  using platform::HelloStep;
  struct Case {
    std::function<void(testing::FakeHello::Script&)> set;
    ErrorCode code;
    Strings lines;
  };
  // Most rows expect two lines, first the step that went wrong and then the command with its error
  // code. Plain lack of support has only the second, as does a throwing sign. Failures while
  // opening the key surface as errors of the sign command too.
  const Case cases[] = {
      {[](auto& s) { s.sign_status = 6; },
       ErrorCode::permission_denied,
       {"presence-key-sign status=6", "presence-key-sign permission_denied"}},
      {[](auto& s) { s.sign_status = 1; },
       ErrorCode::failed,
       {"presence-key-sign status=1", "presence-key-sign failed"}},
      {[](auto& s) { s.signature_size = 255; },
       ErrorCode::failed,
       {"presence-key-sign short-signature", "presence-key-sign failed"}},
      {[](auto& s) {
         // The step picks the suffix of the line and the number is written as eight hex digits:
         // buffer gives presence-key-sign-buffer 0x8007000e. A step of call adds no suffix, and a
         // key status is written in decimal as status=6.
         s.sign_failure = {HelloStep::buffer, 0x8007000eu};
       },
       ErrorCode::failed,
       {"presence-key-sign-buffer 0x8007000e", "presence-key-sign failed"}},
      {[](auto& s) {
         s.sign_failure = {HelloStep::call, 0x80004005u};
       },
       ErrorCode::failed,
       {"presence-key-sign 0x80004005", "presence-key-sign failed"}},
      {[](auto& s) {
         s.sign_failure = {HelloStep::status, 7};
       },
       ErrorCode::failed,
       {"presence-key-sign-status 0x00000007", "presence-key-sign failed"}},
      {[](auto& s) {
         s.sign_failure = {HelloStep::result, 8};
       },
       ErrorCode::failed,
       {"presence-key-sign-result 0x00000008", "presence-key-sign failed"}},
      {[](auto& s) {
         s.sign_failure = {HelloStep::copy, 9};
       },
       ErrorCode::failed,
       {"presence-key-sign-copy 0x00000009", "presence-key-sign failed"}},
      {[](auto& s) { s.supported = false; },
       ErrorCode::unsupported,
       {"presence-key-sign unsupported"}},
      {[](auto& s) { s.support_failure = 0x80040154u; },
       ErrorCode::unsupported,
       {"presence-key-available 0x80040154", "presence-key-sign unsupported"}},
      {[](auto& s) { s.open_status = 6; },
       ErrorCode::permission_denied,
       {"presence-key-open status=6", "presence-key-sign permission_denied"}},
      {[](auto& s) {
         s.open_failure = {HelloStep::call, 1};
       },
       ErrorCode::failed,
       {"presence-key-open 0x00000001", "presence-key-sign failed"}},
      {[](auto& s) {
         s.open_failure = {HelloStep::status, 2};
       },
       ErrorCode::failed,
       {"presence-key-open-status 0x00000002", "presence-key-sign failed"}},
      {[](auto& s) {
         // For opening, a failed result step is logged as -credential, where signing logs -result.
         s.open_failure = {HelloStep::result, 3};
       },
       ErrorCode::failed,
       {"presence-key-open-credential 0x00000003", "presence-key-sign failed"}},
      {[](auto& s) { s.sign_throws = true; }, ErrorCode::failed, {"presence-key-sign failed"}},
  };
  for (const auto& c : cases) {
    // The log is appended to, so without the removal a case would also see the lines of those
    // before it.
    fs::remove(testing::log_file());
    // Resetting before set leaves exactly one fault in the script, whatever the previous case put
    // there.
    hello->script = {};
    c.set(hello->script);
    // A failure is labelled with the first expected line, so a case must list at least one:
    // front() on an empty list is undefined.
    EXPECT_TRUE(is_code(sign(message), c.code)) << c.lines.front();
    EXPECT_EQ(log_lines(), c.lines);
  }
}

// Nothing is ensured beforehand: the create steps are reached only while no key exists. Unlike
// signing, a cancelled create is an error, cancelled, and not null.
TEST_F(PresenceCommandsTest, EnsureOutcomes) {
  using platform::HelloStep;
  struct Case {
    std::function<void(testing::FakeHello::Script&)> set;
    ErrorCode code;
    Strings lines;
  };
  const Case cases[] = {
      {[](auto& s) { s.supported = false; },
       ErrorCode::unsupported,
       {"presence-key-ensure unsupported"}},
      {[](auto& s) { s.create_status = 3; },
       ErrorCode::cancelled,
       {"presence-key-create status=3", "presence-key-ensure cancelled"}},
      {[](auto& s) { s.create_status = 6; },
       ErrorCode::permission_denied,
       {"presence-key-create status=6", "presence-key-ensure permission_denied"}},
      {[](auto& s) {
         s.create_failure = {HelloStep::call, 0x10};
       },
       ErrorCode::failed,
       {"presence-key-create 0x00000010", "presence-key-ensure failed"}},
      {[](auto& s) {
         s.create_failure = {HelloStep::status, 0x11};
       },
       ErrorCode::failed,
       {"presence-key-create-status 0x00000011", "presence-key-ensure failed"}},
      {[](auto& s) {
         s.create_failure = {HelloStep::result, 0x12};
       },
       ErrorCode::failed,
       {"presence-key-create-credential 0x00000012", "presence-key-ensure failed"}},
      {[](auto& s) {
         s.public_failure = {HelloStep::call, 0x13};
       },
       ErrorCode::failed,
       {"presence-key-public 0x00000013", "presence-key-ensure failed"}},
      {[](auto& s) {
         // The step alone marks the failure: a code of 0 is still failed, and is logged as
         // 0x00000000.
         s.public_failure = {HelloStep::result, 0};
       },
       ErrorCode::failed,
       {"presence-key-public 0x00000000", "presence-key-ensure failed"}},
      {[](auto& s) {
         s.public_failure = {HelloStep::copy, 0x14};
       },
       ErrorCode::failed,
       {"presence-key-public-copy 0x00000014", "presence-key-ensure failed"}},
      {[](auto& s) { s.spki_size = 269; },
       ErrorCode::failed,
       {"presence-key-public short-spki", "presence-key-ensure failed"}},
  };
  for (const auto& c : cases) {
    fs::remove(testing::log_file());
    hello->script = {};
    c.set(hello->script);
    EXPECT_TRUE(is_code(call("presence_key_ensure"), c.code)) << c.lines.front();
    EXPECT_EQ(log_lines(), c.lines);
    // A created key is removed again so that the next case creates one too.
    if (!hello->key_names().empty()) {
      // Cases that fail on the public key do so after the create, so a key can be left behind.
      // nullopt means the removal itself had no failure.
      ASSERT_EQ(hello->remove("tavimoro-presence"), std::nullopt);
    }
  }
  hello->script = {};
  // The lower bound from both sides: 269 bytes were refused above as short-spki, 270 are accepted.
  hello->script.spki_size = 270;
  EXPECT_TRUE(call("presence_key_ensure").ok);
}

// Both failures come first, while the key is there to be deleted; the script is reset between them
// so that each is tested alone.
TEST_F(PresenceCommandsTest, DeleteOutcomes) {
  ensure_spki();
  hello->script.remove_failure = 0x80090011u;
  EXPECT_TRUE(is_code(call("presence_key_delete"), ErrorCode::failed));
  // A failed removal leaves this one line, without the second "failed" line that ensure and sign
  // write.
  EXPECT_EQ(log_lines(), (Strings{"presence-key-delete 0x80090011"}));
  hello->script = {};
  // Delete opens the key before removing it, so a status from opening decides the answer.
  hello->script.open_status = 6;
  EXPECT_TRUE(is_code(call("presence_key_delete"), ErrorCode::permission_denied));
  hello->script = {};
  EXPECT_TRUE(is_null(call("presence_key_delete")));
  EXPECT_TRUE(hello->key_names().empty());
  // No key: null without a delete call.
  const int removes = hello->counts.remove;
  EXPECT_TRUE(is_null(call("presence_key_delete")));
  EXPECT_EQ(hello->counts.remove, removes);
}

TEST_F(PresenceCommandsTest, AvailabilityIsFalseOnAnyFailure) {
  hello->script.supported = false;
  EXPECT_EQ(call("presence_key_available").value, Json(false));
  // Support is put back so that the second false can only come from the failing query.
  hello->script.supported = true;
  hello->script.support_failure = 0x80004005u;
  EXPECT_EQ(call("presence_key_available").value, Json(false));
  EXPECT_EQ(log_lines(),
            (Strings{"presence-key-available 0x80004005"}));  // no line for a plain false
}

TEST_F(PresenceCommandsTest, UserPresenceAnswers) {
  namespace ca = platform::consent_availability;
  EXPECT_EQ(call("verify_user_presence", {{"reason", "Aprobar el acceso"}}).value, Json(true));
  EXPECT_EQ(hello->prompts().back(), "Aprobar el acceso");

  struct Case {
    std::uint32_t availability;
    std::uint32_t result;
    std::optional<ErrorCode> code;  // nullopt: answers false
    Strings lines;
  };
  // Result counts only where availability is available; the other rows end at the availability
  // line, and their 0 is never reported. Values without a specific meaning differ by stage:
  // availability 9 is unsupported, result 7 is failed.
  const Case cases[] = {
      {ca::available, 6, std::nullopt, {"presence-verify status=6"}},
      {ca::available, 1, ErrorCode::unsupported, {"presence-verify status=1"}},
      {ca::available, 2, ErrorCode::unsupported, {"presence-verify status=2"}},
      {ca::available, 3, ErrorCode::unsupported, {"presence-verify status=3"}},
      {ca::available, 4, ErrorCode::failed, {"presence-verify status=4"}},
      {ca::available, 5, ErrorCode::failed, {"presence-verify status=5"}},
      {ca::available, 7, ErrorCode::failed, {"presence-verify status=7"}},
      {ca::device_not_present, 0, ErrorCode::unsupported, {"presence-availability status=1"}},
      {ca::not_configured_for_user, 0, ErrorCode::unsupported, {"presence-availability status=2"}},
      {ca::disabled_by_policy, 0, ErrorCode::unsupported, {"presence-availability status=3"}},
      {ca::device_busy, 0, ErrorCode::failed, {"presence-availability status=4"}},
      {9, 0, ErrorCode::unsupported, {"presence-availability status=9"}},
  };
  for (const auto& c : cases) {
    fs::remove(testing::log_file());
    hello->script = {};
    hello->script.availability = c.availability;
    hello->script.consent = c.result;
    const auto answer = call("verify_user_presence", {{"reason", "r"}});
    if (c.code) {
      EXPECT_TRUE(is_code(answer, *c.code)) << c.lines.front() << ": " << answer.value;
    } else {
      // A refusal by the user is a successful call with the value false, so both the value and ok
      // are checked.
      EXPECT_EQ(answer.value, Json(false)) << c.lines.front();
      EXPECT_TRUE(answer.ok);
    }
    EXPECT_EQ(log_lines(), c.lines);
  }
  // Cleared once for two calls, so the check at the end expects both lines in order. A failing
  // availability query means unsupported, a failing prompt means failed.
  fs::remove(testing::log_file());
  hello->script = {};
  hello->script.availability_failure = 0x80070490u;
  EXPECT_TRUE(is_code(call("verify_user_presence", {{"reason", "r"}}), ErrorCode::unsupported));
  hello->script = {};
  hello->script.consent_failure = 0x800704c7u;
  EXPECT_TRUE(is_code(call("verify_user_presence", {{"reason", "r"}}), ErrorCode::failed));
  EXPECT_EQ(log_lines(),
            (Strings{"presence-availability 0x80070490", "presence-verify 0x800704c7"}));
}

// Control characters are dropped and blanks kept, even at the ends; 0xc2 0x85 is the control
// character U+0085 in UTF-8. If only blanks remain, or nothing, the default text is shown. Longer
// reasons are cut, here from 200 characters to 120.
TEST_F(PresenceCommandsTest, ThePromptIsTheSanitisedReason) {
  const auto prompt_for = [&](const std::string& reason) {
    EXPECT_TRUE(call("verify_user_presence", {{"reason", reason}}).ok);
    return hello->prompts().back();
  };
  EXPECT_EQ(prompt_for("\t\n \r\x7f"), "Confirma que eres tú para aprobar el desbloqueo");
  EXPECT_EQ(prompt_for(""), "Confirma que eres tú para aprobar el desbloqueo");
  EXPECT_EQ(prompt_for(std::string(200, 'x')), std::string(120, 'x'));
  EXPECT_EQ(prompt_for("  Abrir\x01 la bóveda\xc2\x85  "), "  Abrir la bóveda  ");
}

}  // namespace
}  // namespace morvalen
