/*
 * Drives the biometric_save, biometric_load, biometric_clear and biometric_available commands
 * against a scripted key store and checks the answer, the files and the log lines together. A save
 * creates a key for the user, signs with it and seals the wrap key into a file; a load opens the
 * key, signs again and unseals. The tests steer this through hello->script, which stays in force
 * until it is reset, and read hello->counts to see what was reached. The log also grows across
 * calls, so a test either expects the lines since its start or removes the log file before each
 * case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "secrets/biometric.hpp"
#include "secrets/hello_fixture.hpp"
#include "secrets/hello_worker.hpp"
#include "secrets/sealed_blob.hpp"
#include "secrets/user_hash.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using testing::log_lines;
using Strings = std::vector<std::string>;

// A wrap key in the form the commands accept: 32 equal bytes as padded standard base64, 44
// characters. Different fill values let a test tell which save a loaded key came from.
std::string key_text(std::uint8_t fill) {
  return base64_encode(std::vector<std::uint8_t>(32, fill), Base64Form::standard);
}

// Wraps the commands by name, so each test goes through the same argument checks as a real caller,
// and rebuilds the file path and key name that belong to a user.
class BiometricCommandsTest : public testing::HelloAppTest {
 protected:
  Answer save(const std::string& user, const std::string& wrap) {
    return call("biometric_save", {{"userId", user}, {"wrapKey", wrap}});
  }
  Answer load(const std::string& user) { return call("biometric_load", {{"userId", user}}); }
  Answer clear(const std::string& user) { return call("biometric_clear", {{"userId", user}}); }
  static fs::path file_of(const std::string& user) {
    return biometric_file_path(testing::kIdentifier, user);
  }
  // Spelled out here and not taken from the program, so a changed prefix fails the tests; keys
  // already stored under the old name would no longer be found.
  static std::string key_name(const std::string& user) {
    return "orvendal.morvalen.desktop.hello." + user_hash(user);
  }
};

TEST_F(BiometricCommandsTest, ASavedWrapKeyLoadsBack) {
  ASSERT_TRUE(is_null(save("user-1", key_text(0x5A))));
  EXPECT_EQ(hello->key_names(), Strings{key_name("user-1")});
  // The hash adds 32 characters to the prefix, however short or long the user id is.
  EXPECT_EQ(key_name("user-1").size(), std::string("orvendal.morvalen.desktop.hello.").size() + 32);

  // A sealed blob of 32 bytes, in the biometric folder under the user's hash.
  const fs::path file = file_of("user-1");
  EXPECT_EQ(file.parent_path(), testing::app_data_dir() / "biometric");
  EXPECT_EQ(file.filename(), user_hash("user-1") + ".bin");
  ASSERT_TRUE(fs::exists(file));
  // The 32 key bytes plus 41 bytes that sealing adds; another size means the stored format has
  // changed.
  EXPECT_EQ(fs::file_size(file), 73u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file of the save was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  const auto loaded = load("user-1");
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value, Json(key_text(0x5A)));
  EXPECT_EQ(load("user-1").value, Json(key_text(0x5A)));  // the same signature every time

  // One line for the save and none for the two loads: a load that succeeds is not logged.
  EXPECT_EQ(log_lines(), (Strings{"save ok"}));
}

TEST_F(BiometricCommandsTest, TheFileIsBoundToItsUserAndToTheCurrentKey) {
  ASSERT_TRUE(is_null(save("alice", key_text(1))));
  ASSERT_TRUE(is_null(save("bob", key_text(2))));

  // Alice's file under Bob's name: Bob's key and Bob's associated data do not open it.
  fs::copy_file(file_of("alice"), file_of("bob"), fs::copy_options::overwrite_existing);
  EXPECT_TRUE(is_code(load("bob"), ErrorCode::failed));
  EXPECT_TRUE(fs::exists(file_of("bob")));  // kept
  EXPECT_EQ(log_lines().back(), "load-open aead");

  // A new save replaces the key: a file sealed under the old one no longer opens.
  const auto old_file = testing::read_bytes(file_of("alice"));
  ASSERT_TRUE(is_null(save("alice", key_text(3))));
  EXPECT_EQ(load("alice").value, Json(key_text(3)));
  testing::write_bytes(file_of("alice"), old_file);
  // User and file name are the right ones this time, so only the replaced key can make the load
  // fail.
  EXPECT_TRUE(is_code(load("alice"), ErrorCode::failed));
}

TEST_F(BiometricCommandsTest, CancellingIsCancelledOnSaveAndNullOnLoad) {
  ASSERT_TRUE(is_null(save("u", key_text(7))));
  const auto before = testing::read_bytes(file_of("u"));
  for (const std::uint32_t status :
       {platform::key_status::user_canceled, platform::key_status::user_prefers_password}) {
    // Stays set for both calls below, so the save and the load each meet the cancellation at the
    // signing step.
    hello->script.sign_status = status;
    EXPECT_TRUE(is_code(save("u", key_text(8)), ErrorCode::cancelled)) << status;
    // For a load, cancelling is an ordinary answer without a key, not an error as it is for a
    // save.
    EXPECT_TRUE(is_null(load("u"))) << status;
  }
  EXPECT_EQ(testing::read_bytes(file_of("u")), before);  // a cancelled save writes nothing
  EXPECT_EQ(log_lines(), (Strings{"save ok"}));          // and no line for a cancellation

  // Cancelling the creation itself is a status of the key store: an error, logged.
  hello->script.sign_status = platform::key_status::success;
  // The caller still gets cancelled, but a cancellation at this step does leave log lines, unlike
  // one while signing.
  hello->script.create_status = platform::key_status::user_canceled;
  EXPECT_TRUE(is_code(save("u", key_text(8)), ErrorCode::cancelled));
  EXPECT_EQ(log_lines(), (Strings{"save ok", "create status=3", "save cancelled"}));
}

TEST_F(BiometricCommandsTest, LoadingWithoutAFileNeverReachesHello) {
  EXPECT_TRUE(is_code(load("never-saved"), ErrorCode::not_found));
  // The missing file has to be noticed first, or the user would be asked to confirm a load that
  // cannot succeed.
  EXPECT_EQ(hello->counts.hello_calls(), 0);
  EXPECT_EQ(hello->counts.begin, 0);  // not even a worker thread
  EXPECT_TRUE(log_lines().empty());

  // A file that cannot be read is io, also before any dialog.
  fs::create_directories(file_of("dir-user"));
  EXPECT_TRUE(is_code(load("dir-user"), ErrorCode::io));
  EXPECT_EQ(hello->counts.hello_calls(), 0);
}

TEST_F(BiometricCommandsTest, UserIdsAndWrapKeysAreCheckedBeforeHello) {
  // 128 characters is the longest id accepted; the list below starts with 129.
  const std::string longest(128, 'a');
  ASSERT_TRUE(is_null(save(longest, key_text(1))));
  EXPECT_EQ(load(longest).value, Json(key_text(1)));
  // The save and load above already reached the key store, so the refusals are measured against
  // this count and not against zero.
  const int calls = hello->counts.hello_calls();

  // These ids are too long, empty, or hold a dot, space, slash, line break or non-ASCII letter.
  // Load and clear must refuse them just as save does.
  for (const std::string& bad :
       {std::string(129, 'a'), std::string(), std::string("a.b"), std::string("a b"),
        std::string("ü"), std::string("../x"), std::string("a/b"), std::string("a\nb")}) {
    EXPECT_TRUE(is_code(save(bad, key_text(1)), ErrorCode::invalid_input)) << bad;
    EXPECT_TRUE(is_code(load(bad), ErrorCode::invalid_input)) << bad;
    EXPECT_TRUE(is_code(clear(bad), ErrorCode::invalid_input)) << bad;
  }
  // 31, 32 and 33 bytes all encode to 44 characters of padded base64, so the length of the text
  // cannot tell them apart; the decoded size has to be checked.
  const std::string b31 = base64_encode(std::vector<std::uint8_t>(31, 1), Base64Form::standard);
  const std::string b33 = base64_encode(std::vector<std::uint8_t>(33, 1), Base64Form::standard);
  // Bytes of 0xFB encode to "-_v7" in the URL alphabet and "+/v7" in the standard one, so this
  // text holds characters that standard base64 lacks.
  const std::string url =
      base64_encode(std::vector<std::uint8_t>(32, 0xFB), Base64Form::url_nofill);
  std::string unpadded = key_text(1);
  // 32 bytes end in exactly one padding character; without it 43 characters remain, and the key is
  // refused even though its bytes could still be worked out.
  unpadded.pop_back();
  for (const std::string& bad : {b31, b33, url, unpadded, std::string(), key_text(1) + "\n",
                                 std::string("not base64 at all")}) {
    EXPECT_TRUE(is_code(save("u", bad), ErrorCode::invalid_input)) << bad;
  }
  // Every refusal above came before the key store was asked for anything.
  EXPECT_EQ(hello->counts.hello_calls(), calls);
  EXPECT_FALSE(fs::exists(file_of("u")));
  EXPECT_EQ(log_lines(), (Strings{"save ok"}));  // refusals leave no line
}

TEST_F(BiometricCommandsTest, ClearRemovesTheFileAndTheKey) {
  ASSERT_TRUE(is_null(save("u", key_text(1))));
  ASSERT_TRUE(is_null(save("v", key_text(2))));
  // A temporary file left by a save that was cut off goes as well.
  testing::write_bytes(file_of("u").string() + ".Ab3xYz", {1, 2, 3});
  EXPECT_TRUE(is_null(clear("u")));
  EXPECT_FALSE(fs::exists(file_of("u")));
  EXPECT_FALSE(fs::exists(file_of("u").string() + ".Ab3xYz"));
  // Only the cleared user's key goes; the other user's key and file must still work together, as
  // the load below shows.
  EXPECT_EQ(hello->key_names(), Strings{key_name("v")});
  EXPECT_TRUE(is_code(load("u"), ErrorCode::not_found));
  EXPECT_EQ(load("v").value, Json(key_text(2)));

  // Never saved, or the key store failing: still null.
  hello->script.remove_failure = 0x80070005u;
  EXPECT_TRUE(is_null(clear("never-saved")));
  EXPECT_TRUE(is_null(clear("v")));
  // The file is deleted even though its key could not be, so nothing remains for a later load to
  // open.
  EXPECT_FALSE(fs::exists(file_of("v")));
}

TEST_F(BiometricCommandsTest, KeyStatusesMapToErrorCodesAndAreLogged) {
  // Gives the loads below a file to read; without one they would stop at not_found before reaching
  // the key store.
  ASSERT_TRUE(is_null(save("u", key_text(1))));
  struct Case {
    std::uint32_t status;
    ErrorCode code;
    const char* detail;
  };
  const Case cases[] = {
      {1, ErrorCode::failed, "failed"}, {2, ErrorCode::not_found, "not_found"},
      {5, ErrorCode::failed, "failed"}, {6, ErrorCode::permission_denied, "permission_denied"},
      {9, ErrorCode::failed, "failed"},
  };
  // Puts each status at three steps in turn: opening, creating and signing. Status 2 while
  // opening, for example, must answer not_found and log "open status=2", then "load not_found".
  // Each script field goes back to success before the next step, or the earlier failure would hide
  // the later one.
  for (const auto& c : cases) {
    fs::remove(testing::log_file());
    hello->script.open_status = c.status;
    EXPECT_TRUE(is_code(load("u"), c.code)) << c.status;
    EXPECT_EQ(log_lines(), (Strings{"open status=" + std::to_string(c.status),
                                    std::string("load ") + c.detail}));
    hello->script.open_status = platform::key_status::success;

    fs::remove(testing::log_file());
    hello->script.create_status = c.status;
    // This save fails at creation, so the file of the first save stays and the load below can
    // still get as far as signing.
    EXPECT_TRUE(is_code(save("u", key_text(2)), c.code)) << c.status;
    EXPECT_EQ(log_lines(), (Strings{"create status=" + std::to_string(c.status),
                                    std::string("save ") + c.detail}));
    hello->script.create_status = platform::key_status::success;

    fs::remove(testing::log_file());
    hello->script.sign_status = c.status;
    EXPECT_TRUE(is_code(load("u"), c.code)) << c.status;
    EXPECT_EQ(log_lines(), (Strings{"sign status=" + std::to_string(c.status),
                                    std::string("load ") + c.detail}));
    hello->script.sign_status = platform::key_status::success;
  }
  // The key gone from the key store, the file still there.
  fs::remove(testing::log_file());
  // Removes the key from the store itself, with no scripted status, so the fake's own answer for
  // an unknown key is tested too.
  ASSERT_TRUE(hello->remove(key_name("u")) == std::nullopt);
  EXPECT_TRUE(is_code(load("u"), ErrorCode::not_found));
  EXPECT_EQ(log_lines(), (Strings{"open status=2", "load not_found"}));
}

TEST_F(BiometricCommandsTest, FailedStepsAreLoggedUnderTheirLabels) {
  using platform::HelloStep;
  ASSERT_TRUE(is_null(save("u", key_text(1))));
  // on_save picks the command to run, set scripts the failure, and lines is the complete log
  // expected, with the command's outcome last.
  struct Case {
    bool on_save;
    std::function<void(testing::FakeHello::Script&)> set;
    Strings lines;
  };
  // The first log line names the operation and the step within it, then the code as eight
  // lower-case hex digits: status 1 while opening gives "open-status 0x00000001". A created
  // credential without a key is logged with code 0 because no call failed. A signature of 63 bytes
  // is one short of the minimum, and a signing call that throws leaves only the outcome line.
  const Case cases[] = {
      {true,
       [](auto& s) {
         s.create_failure = {HelloStep::call, 0x80070005u};
       },
       {"create 0x80070005", "save failed"}},
      {true,
       [](auto& s) {
         s.create_failure = {HelloStep::status, 0x8000000eu};
       },
       {"create-status 0x8000000e", "save failed"}},
      {true,
       [](auto& s) {
         s.create_failure = {HelloStep::result, 0x80004003u};
       },
       {"create-credential 0x80004003", "save failed"}},
      {true,
       [](auto& s) { s.create_without_key = true; },
       {"create-credential 0x00000000", "save failed"}},
      {false,
       [](auto& s) {
         s.open_failure = {HelloStep::call, 0x80090030u};
       },
       {"open 0x80090030", "load failed"}},
      {false,
       [](auto& s) {
         s.open_failure = {HelloStep::status, 1};
       },
       {"open-status 0x00000001", "load failed"}},
      {false,
       [](auto& s) {
         s.open_failure = {HelloStep::result, 2};
       },
       {"open-credential 0x00000002", "load failed"}},
      {false,
       [](auto& s) {
         s.sign_failure = {HelloStep::buffer, 0x8007000eu};
       },
       {"sign-buffer 0x8007000e", "load failed"}},
      {true,
       [](auto& s) {
         s.sign_failure = {HelloStep::call, 0xdeadbeefu};
       },
       {"sign 0xdeadbeef", "save failed"}},
      {false,
       [](auto& s) {
         s.sign_failure = {HelloStep::status, 3};
       },
       {"sign-status 0x00000003", "load failed"}},
      {false,
       [](auto& s) {
         s.sign_failure = {HelloStep::result, 4};
       },
       {"sign-result 0x00000004", "load failed"}},
      {false,
       [](auto& s) {
         s.sign_failure = {HelloStep::copy, 5};
       },
       {"sign-copy 0x00000005", "load failed"}},
      {true, [](auto& s) { s.signature_size = 63; }, {"sign short-signature", "save failed"}},
      {false, [](auto& s) { s.signature_size = 63; }, {"sign short-signature", "load failed"}},
      {true, [](auto& s) { s.supported = false; }, {"available not-supported", "save unsupported"}},
      {true,
       [](auto& s) { s.support_failure = 0x80040154u; },
       {"available 0x80040154", "save unsupported"}},
      {true, [](auto& s) { s.sign_throws = true; }, {"save failed"}},
      {false, [](auto& s) { s.sign_throws = true; }, {"load failed"}},
  };
  for (const auto& c : cases) {
    fs::remove(testing::log_file());
    const auto bytes_before = testing::read_bytes(file_of("u"));
    // Starts from a fresh script, so a failure set by the previous case cannot leak into this one.
    hello->script = {};
    c.set(hello->script);
    // Derived from the last expected line: a key store that is missing or cannot be queried
    // answers unsupported, the other cases failed.
    const ErrorCode expected =
        c.lines.back().ends_with("unsupported") ? ErrorCode::unsupported : ErrorCode::failed;
    const auto answer = c.on_save ? save("u", key_text(9)) : load("u");
    EXPECT_TRUE(is_code(answer, expected)) << c.lines.front() << ": " << answer.value;
    EXPECT_EQ(log_lines(), c.lines);
    // A failed save must leave the earlier file as it was, byte for byte, and a failed load must
    // not alter it either.
    EXPECT_EQ(testing::read_bytes(file_of("u")), bytes_before) << c.lines.front();
  }
  // A 64-byte signature is long enough.
  hello->script = {};
  hello->script.signature_size = 64;
  ASSERT_TRUE(is_null(save("u", key_text(4))));
  EXPECT_EQ(load("u").value, Json(key_text(4)));
}

TEST_F(BiometricCommandsTest, WorkersRunOnThreadsOfTheirOwnWithTheRuntimeSetUp) {
  EXPECT_EQ(call("biometric_available").value, Json(true));
  ASSERT_TRUE(is_null(save("u", key_text(1))));
  ASSERT_TRUE(load("u").ok);
  ASSERT_TRUE(is_null(clear("u")));
  // One worker for each of the four commands above, and each set-up must be matched by one
  // tear-down.
  EXPECT_EQ(hello->counts.begin, 4);
  EXPECT_EQ(hello->counts.end, 4);
  const auto names = hello->thread_names();
  // Without this an empty list would pass the loop below with nothing checked.
  ASSERT_FALSE(names.empty());
  // The platform keeps 15 bytes of a thread's name.
  for (const auto& name : names) EXPECT_EQ(name, "morvalen-biomet");

  // A thread whose set-up fails still does its work, logs "ro-init" and is not torn down.
  hello->script.begin_failure = 0x80010106u;
  EXPECT_EQ(call("biometric_available").value, Json(true));
  // Still 4: tearing down a runtime whose set-up failed would undo something this thread does not
  // hold.
  EXPECT_EQ(hello->counts.end, 4);
  EXPECT_EQ(log_lines(), (Strings{"save ok", "ro-init 0x80010106"}));
}

TEST_F(BiometricCommandsTest, AvailableFollowsTheKeyStoreAndIsFalseOnAnyFailure) {
  EXPECT_EQ(call("biometric_available").value, Json(true));
  hello->script.supported = false;
  EXPECT_EQ(call("biometric_available").value, Json(false));
  // Support is switched back on, so the next false comes from the failing query alone.
  hello->script.supported = true;
  hello->script.support_failure = 0x80004005u;
  EXPECT_EQ(call("biometric_available").value, Json(false));
  // The answer is a plain false in both cases; only the log tells an unsupported device from a
  // query that failed.
  EXPECT_EQ(log_lines(), (Strings{"available not-supported", "available 0x80004005"}));
}

TEST_F(BiometricCommandsTest, TheDialogIsBroughtForwardWhileTheUserAnswersIt) {
  // Worker and helper threads hold their own reference to the key store, so the use count tells
  // when they have all finished.
  const long holders = hello.use_count();  // before any worker or helper thread
  ASSERT_TRUE(is_null(save("u", key_text(1))));
  // Keeps the signing call open for 350 ms, so the helper thread has time to bring the dialog
  // forward at least once.
  hello->script.sign_delay = std::chrono::milliseconds(350);
  ASSERT_TRUE(load("u").ok);
  EXPECT_GE(hello->dialog_during_sign(), 1);
  // Once the call is over the helper stops: its thread, as the workers', lets go of the key
  // store (waited for, not timed, so a slow moment of the machine cannot pass for a helper
  // still running).
  for (int i = 0; i < 1000 && hello.use_count() > holders; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 1000 times 10 ms, ten seconds, and stops as soon as the count is
  // back.
  ASSERT_EQ(hello.use_count(), holders) << "the helper still runs";
  const int settled = hello->counts.dialog;
  // Three full intervals without another attempt: a helper that was still running would have
  // raised the count by now.
  std::this_thread::sleep_for(3 * kDialogFocusInterval);
  EXPECT_EQ(hello->counts.dialog, settled);
}

}  // namespace
}  // namespace morvalen
