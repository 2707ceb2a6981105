/*
 * Exercises the parts beneath the biometric and presence commands one at a time, with a counting
 * fake for Hello and temporary folders for the files. The log tests cover line format, the
 * one-time path and the size limit; the worker tests cover thread set-up, exceptions and the
 * helper that nudges the dialog. The biometric tests follow a user id through its names, the key
 * derived from a signature and the file on disk. The presence tests cover decoding approval
 * messages and cleaning prompt text. There is no fixture: a test that needs a fake, a log or a
 * folder builds its own.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "fakes/fake_hello.hpp"
#include "fakes/temp_dir.hpp"
#include "secrets/biometric.hpp"
#include "secrets/biometric_log.hpp"
#include "secrets/hello_worker.hpp"
#include "secrets/presence.hpp"
#include "secrets/presence_key.hpp"
#include "secrets/user_hash.hpp"

namespace morvalen {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string read_text(const fs::path& path) {
  // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
  // so callers must check for that where it matters.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- the log ---

TEST(BiometricLogTest, LineFormAndDetails) {
  EXPECT_EQ(biometric_log_line(1700000000, "sign", "status=6"), "1700000000 sign status=6\n");
  EXPECT_EQ(biometric_log_line(-5, "save", "ok"), "0 save ok\n");  // before 1970
  // Always eight lower-case digits, padded with zeros, so 0 still fills the whole width.
  EXPECT_EQ(hresult_detail(0x8007000Eu), "0x8007000e");
  EXPECT_EQ(hresult_detail(0), "0x00000000");
  EXPECT_EQ(hresult_detail(0xFFFFFFFFu), "0xffffffff");
}

TEST(BiometricLogTest, NothingIsWrittenBeforeThePathIsSet) {
  testing::TempDir temp;
  BiometricLog log;
  EXPECT_FALSE(log.active());
  EXPECT_EQ(log.path(), std::nullopt);
  log.write("available", "not-supported");
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(BiometricLogTest, ThePathIsSetOnceAndItsFoldersAreMade) {
  testing::TempDir temp;
  // Neither "a" nor "logs" exists yet, so the log has to make both before it can open the file.
  const fs::path first = temp.path() / "a" / "logs" / "biometric.log";
  BiometricLog log;
  log.init(first);
  // A second path is ignored without an error; the checks below show that both lines went to the
  // first.
  log.init(temp.path() / "b.log");
  EXPECT_EQ(log.path(), first);
  const auto before = std::chrono::system_clock::now();
  log.write("save", "ok");
  log.write("presence-verify", "status=6");
  const auto text = read_text(first);
  EXPECT_FALSE(fs::exists(temp.path() / "b.log"));
  // "<seconds> label detail\n" twice, with the time of the write.
  const auto blank = text.find(' ');
  ASSERT_NE(blank, std::string::npos);
  const long long seconds = std::stoll(text.substr(0, blank));
  // Cut to whole seconds like the stamp itself, so a write within the same second cannot look
  // earlier than this. The 5 seconds above it leave room for a slow machine.
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(seconds, now);
  EXPECT_LE(seconds, now + 5);
  const std::string stamp = text.substr(0, blank);
  // The clock may tick between the two writes, so the second line is compared with its own stamp.
  // It has the same number of digits, which is why the position of the first blank serves as its
  // length.
  const std::string second_stamp = text.substr(text.find('\n') + 1, blank);
  EXPECT_EQ(text, stamp + " save ok\n" + second_stamp + " presence-verify status=6\n");
}

TEST(BiometricLogTest, AFileOverTheLimitStartsAgainWithTheNextLine) {
  testing::TempDir temp;
  const fs::path path = temp.path() / "biometric.log";
  BiometricLog log;
  log.init(path);

  testing::write_bytes(path, Bytes(kBiometricLogLimit, 'x'));  // exactly the limit: kept
  log.write("save", "ok");
  // The size is checked before the line is added, so a file at the limit may outgrow it by one
  // line; the next write starts it again.
  EXPECT_GT(fs::file_size(path), kBiometricLogLimit);
  EXPECT_EQ(read_text(path).substr(0, kBiometricLogLimit), std::string(kBiometricLogLimit, 'x'));

  // One byte over is enough: the old content goes and the new line stands alone.
  testing::write_bytes(path, Bytes(kBiometricLogLimit + 1, 'x'));
  log.write("load-open", "aead");
  const std::string text = read_text(path);
  // With an empty text the search for a blank would give npos and substr would throw, so the test
  // stops here first.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(text.find(' ')), " load-open aead\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(BiometricLogTest, WriteFailuresAreIgnored) {
  testing::TempDir temp;
  BiometricLog log;
  log.init(temp.path() / "logs");  // a folder where the file should be
  // The folder takes the log's own path, so the file cannot be opened for writing.
  fs::create_directories(temp.path() / "logs");
  log.write("save", "ok");  // no crash, no file
  EXPECT_TRUE(fs::is_directory(temp.path() / "logs"));
}

TEST(BiometricLogTest, KeyStatusesMapToErrorCodes) {
  // 3 and 4 both become cancelled, so callers cannot tell them apart afterwards. The values above
  // 6 all come out as failed, up to the largest one.
  const std::pair<std::uint32_t, ErrorCode> cases[] = {
      {1, ErrorCode::failed},    {2, ErrorCode::not_found}, {3, ErrorCode::cancelled},
      {4, ErrorCode::cancelled}, {5, ErrorCode::failed},    {6, ErrorCode::permission_denied},
      {7, ErrorCode::failed},    {9, ErrorCode::failed},    {0xFFFFFFFFu, ErrorCode::failed},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(key_status_error(status), code) << status;
}

// --- worker threads and the focus helper ---

TEST(HelloWorkerTest, AWorkerRunsOnANamedThreadOfItsOwn) {
  testing::FakeHello hello;
  const auto caller = std::this_thread::get_id();
  std::thread::id worker_id;
  std::string name;
  // The body writes to locals of this test, and they are read right after the call. That holds
  // only because the call waits for the thread to finish.
  const bool ran = run_on_hello_thread(hello, [&] {
    worker_id = std::this_thread::get_id();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  EXPECT_TRUE(ran);
  EXPECT_NE(worker_id, caller);
  EXPECT_EQ(name, "morvalen-biomet");  // the platform keeps 15 bytes of "morvalen-biometric"
  EXPECT_EQ(hello.counts.begin, 1);
  EXPECT_EQ(hello.counts.end, 1);
}

TEST(HelloWorkerTest, APanickingWorkerIsFailedAndStillTearsDown) {
  testing::FakeHello hello;
  EXPECT_FALSE(run_on_hello_thread(hello, [] { throw std::runtime_error("boom"); }));
  // Tear-down must follow a successful set-up even when the body throws.
  EXPECT_EQ(hello.counts.end, 1);
  // An int is not a std::exception, so only a catch-all handler stops it. An exception that left
  // the thread's function would end the whole process.
  const std::function<WorkerStatus()> worker = []() -> WorkerStatus { throw 1; };
  EXPECT_EQ(run_hello_thread<WorkerStatus>(hello, worker).status, to_status(ErrorCode::failed));
  const std::function<SignOutcome()> sign = []() -> SignOutcome { throw 1; };
  const auto outcome = run_hello_thread<SignOutcome>(hello, sign);
  EXPECT_EQ(outcome.status, to_status(ErrorCode::failed));
  // A crash must not look like the user having dismissed the dialog.
  EXPECT_FALSE(outcome.cancelled);
  const std::function<bool()> available = []() -> bool { throw 1; };
  // A bool has no room for an error, so a failed check reads as "not available".
  EXPECT_FALSE(run_hello_thread<bool>(hello, available));
}

TEST(HelloWorkerTest, AFailedThreadSetUpIsNotTornDown) {
  testing::FakeHello hello;
  hello.script.begin_failure = 0x80010106u;
  bool ran_body = false;
  // The body runs and the call reports success although set-up failed; only the tear-down is
  // skipped, as it has nothing to undo.
  EXPECT_TRUE(run_on_hello_thread(hello, [&] { ran_body = true; }));
  EXPECT_TRUE(ran_body);
  EXPECT_EQ(hello.counts.end, 0);
}

TEST(DialogFocusTest, TheLoopStopsWhenDoneAndAfterItsIterations) {
  testing::FakeHello hello;
  std::atomic<bool> done{true};
  dialog_focus_loop(hello, done);
  EXPECT_EQ(hello.counts.dialog, 0);  // done before the first iteration

  done = false;
  // The flag stays false, so the count alone ends the loop: 5 iterations make 5 calls.
  dialog_focus_loop(hello, done, 5, std::chrono::milliseconds(1));
  EXPECT_EQ(hello.counts.dialog, 5);
  // 1200 iterations of 100 ms bound a helper's life at about two minutes, even if it is never told
  // to stop.
  EXPECT_EQ(kDialogFocusIterations, 1200);
  EXPECT_EQ(kDialogFocusInterval, std::chrono::milliseconds(100));
}

TEST(DialogFocusTest, TheHelperStopsWithinOneIterationOnceDone) {
  // Shared rather than on the stack, because the helper can still be running after its DialogFocus
  // is gone.
  auto hello = std::make_shared<testing::FakeHello>();
  {
    DialogFocus focus(hello);
    // At 100 ms apart, calls fall at about 0, 100 and 200 ms, so 3 are expected. The bounds of 1
    // and 4 below allow for uneven scheduling.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const int during = hello->counts.dialog;
  EXPECT_GE(during, 1);
  EXPECT_LE(during, 4);
  std::this_thread::sleep_for(kDialogFocusInterval + std::chrono::milliseconds(50));
  const int after = hello->counts.dialog;
  // The helper may have checked the flag just before it was set, which allows one more call.
  EXPECT_LE(after, during + 1);
  // Three further intervals without a call show that the helper has really stopped, not merely
  // slowed down.
  std::this_thread::sleep_for(3 * kDialogFocusInterval);
  EXPECT_EQ(hello->counts.dialog, after);

  // Done at once, as when the call fails before any dialog: at most one nudge.
  auto quiet = std::make_shared<testing::FakeHello>();
  { DialogFocus focus(quiet); }
  std::this_thread::sleep_for(kDialogFocusInterval + std::chrono::milliseconds(50));
  EXPECT_LE(quiet->counts.dialog, 1);
}

// --- biometric names and keys ---

TEST(BiometricTest, UserIds) {
  EXPECT_TRUE(valid_user_id("a"));
  EXPECT_TRUE(valid_user_id("space-0123456789abcdefABCDEF_x"));
  EXPECT_TRUE(valid_user_id(std::string(128, 'Z')));
  // 128 characters is the longest id, so 129 fails. The last case passes its length, because the
  // literal alone would end at the NUL and leave "a", which is valid.
  for (const std::string& bad :
       {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a b"),
        std::string("é"), std::string("a+b"), std::string("a=b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(valid_user_id(bad)) << bad;
  }
}

TEST(BiometricTest, NamesPathsAndLabels) {
  EXPECT_EQ(hello_credential_name("orvendal.morvalen.desktop", "u1"),
            "orvendal.morvalen.desktop.hello." + user_hash("u1"));
  // The challenge and the associated data hold the id itself, under different labels so that
  // neither can stand in for the other. The credential and file names hold its hash instead.
  EXPECT_EQ(hello_challenge("u1"), "tavimoro/v1/desktop/hello-challenge/u1");
  EXPECT_EQ(biometric_associated_data("u1"), "tavimoro/v1/desktop/biometric/u1");
  EXPECT_EQ(kBiometricKeyInfo.size(), 33u);
  const auto path = biometric_file_path("orvendal.morvalen.desktop", "u1");
  EXPECT_EQ(path.filename(), user_hash("u1") + ".bin");
  EXPECT_EQ(path.parent_path(), biometric_dir("orvendal.morvalen.desktop"));
  EXPECT_EQ(path.parent_path().filename(), "biometric");
}

// HKDF-SHA256 with no salt, from its definition over libsodium's HMAC.
Bytes reference_hkdf(const Bytes& ikm, std::string_view info) {
  // HKDF without a salt uses a key of zeros as long as the hash, here 32 bytes.
  unsigned char salt[crypto_auth_hmacsha256_KEYBYTES] = {};
  unsigned char prk[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt, sizeof salt);
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  // This ends the extract step: the input of any length is now a 32-byte key for the expand step.
  crypto_auth_hmacsha256_final(&st, prk);
  Bytes t(32);
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(info.data()),
                                info.size());
  // Each output block of HKDF ends with its number, counted from 1. The 32 bytes wanted are
  // exactly one SHA-256 block, so there is no second round.
  const unsigned char one = 1;
  crypto_auth_hmacsha256_update(&st, &one, 1);
  crypto_auth_hmacsha256_final(&st, t.data());
  return t;
}

TEST(BiometricTest, TheKeyIsHkdfOfTheWholeSignature) {
  // The cast wraps the pattern at 256: index 37 gives 259, stored as 3.
  Bytes signature(256);
  for (std::size_t i = 0; i < signature.size(); ++i)
    signature[i] = static_cast<std::uint8_t>(i * 7);
  const auto key = derive_biometric_key(signature);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->equals(reference_hkdf(signature, "tavimoro/v1/desktop/biometric/key")));
  // One changed bit in the last byte must change the key; a derivation that read only the front of
  // the signature would fail here.
  signature.back() ^= 1;
  EXPECT_FALSE(derive_biometric_key(signature)->equals(key->span()));

  // 64 bytes is the shortest signature accepted. Anything below gives no key at all, so callers
  // must check before using the result.
  EXPECT_TRUE(derive_biometric_key(Bytes(64, 1)).has_value());
  EXPECT_FALSE(derive_biometric_key(Bytes(63, 1)).has_value());
  EXPECT_FALSE(derive_biometric_key({}).has_value());
}

TEST(BiometricTest, FilesAreReplacedWholeAndReadBack) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "deep" / "biometric" / "abc.bin";
  ASSERT_EQ(write_biometric_file(file, Bytes(73, 1)), kStatusOk);
  // The folder made on the way must be open to its owner alone.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(write_biometric_file(file, Bytes(73, 2)), kStatusOk);
  const auto read = read_biometric_file(file);
  EXPECT_EQ(read.status, kStatusOk);
  EXPECT_EQ(read.blob, Bytes(73, 2));
  // Two writes leave a single entry, so no temporary file stays behind after a replacement.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  EXPECT_EQ(read_biometric_file(temp.path() / "none.bin").status, to_status(ErrorCode::not_found));
  // A path that exists but cannot be read as a file is io, kept apart from not_found, which means
  // nothing was saved.
  EXPECT_EQ(read_biometric_file(temp.path()).status, to_status(ErrorCode::io));
  // A folder that cannot be made: a file stands where it should be.
  testing::write_bytes(temp.path() / "blocked", {1});
  EXPECT_EQ(write_biometric_file(temp.path() / "blocked" / "x.bin", Bytes(73, 1)),
            to_status(ErrorCode::io));
  // A file that cannot be renamed over: a folder stands in its place; no temporary is left.
  fs::create_directories(temp.path() / "b" / "x.bin");
  EXPECT_EQ(write_biometric_file(temp.path() / "b" / "x.bin", Bytes(73, 1)),
            to_status(ErrorCode::io));
  // The one entry left is the folder x.bin itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path() / "b"), fs::directory_iterator()), 1);

  remove_biometric_file(file);
  EXPECT_FALSE(fs::exists(file));
  remove_biometric_file(file);  // already gone
}

// --- presence ---

Bytes fields(const std::vector<std::string>& parts) {
  // Every part is preceded by its length in two bytes, high byte first: "u" becomes 00 01 75, and
  // 300 bytes start with 01 2C. Parts must stay below 65536 bytes to fit.
  Bytes out;
  for (const auto& p : parts) {
    out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(p.size() & 0xff));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(PresenceTest, ApprovalMessages) {
  const Bytes good = fields({"tavimoro/v1/device-presence", "u", "d", "approve-signin", "r", "c"});
  const std::string text = base64_encode(good, Base64Form::url_nofill);
  // A valid message comes back as its decoded bytes, not split into fields.
  EXPECT_EQ(parse_approval_message(text), good);
  EXPECT_EQ(parse_approval_message(text + "=="), good);
  EXPECT_EQ(parse_approval_message(text + "==="), good);  // every trailing "=" goes
  // The 57 bytes of the message encode to 76 characters. The 75 left here hold only 56 whole
  // bytes, so the last field would be one byte short.
  EXPECT_EQ(parse_approval_message(text.substr(0, text.size() - 1)), std::nullopt);
  // The second field holds a NUL and a byte that is not UTF-8, and both must survive. The 300-byte
  // field makes the high length byte matter.
  Bytes binary = fields({"tavimoro/v1/device-presence", std::string("\0\xff", 2), "d",
                         "approve-unlock", "r", std::string(300, '\x01')});
  EXPECT_EQ(parse_approval_message(base64_encode(binary, Base64Form::url_nofill)), binary);
}

TEST(PresenceTest, ReasonsBecomePrompts) {
  const std::string def(kPresenceSignDefaultPrompt);
  EXPECT_EQ(sanitize_reason("", def), def);
  // Blanks and controls alone leave nothing to show, so the default prompt is used.
  EXPECT_EQ(sanitize_reason(" \t\r\n\x1b ", def), def);
  EXPECT_EQ(sanitize_reason("\xc2\xa0\xe3\x80\x80", def), def);  // white space beyond ASCII
  EXPECT_EQ(sanitize_reason("  hola  ", def), "  hola  ");       // not trimmed
  // U+007F, U+0080 and U+009F are dropped, while U+00A0, the first character after the controls,
  // is kept. The literals are split because a hex escape would swallow a following letter such as
  // "b".
  EXPECT_EQ(sanitize_reason("a\x7f"
                            "b\xc2\x80"
                            "c\xc2\x9f"
                            "d\xc2\xa0"
                            "e",
                            def),
            "abcd\xc2\xa0"
            "e");
  EXPECT_EQ(sanitize_reason(std::string(200, 'q'), def), std::string(120, 'q'));
  // 120 characters, not bytes.
  std::string accents;
  for (int i = 0; i < 130; ++i) accents += "é";
  std::string kept;
  for (int i = 0; i < 120; ++i) kept += "é";
  // 120 of these letters take 240 bytes; a cut at 120 bytes would keep only 60 of them.
  EXPECT_EQ(sanitize_reason(accents, def), kept);
  // Dropped characters do not count toward the 120.
  EXPECT_EQ(sanitize_reason(std::string(50, '\x01') + std::string(120, 'k') + "z", def),
            std::string(120, 'k'));
  // Users see these texts, so a change of wording must be made here too.
  EXPECT_EQ(kVerifyDefaultPrompt, "Confirma que eres tú para aprobar el desbloqueo");
  EXPECT_EQ(kPresenceSignDefaultPrompt, "Confirma que eres tú para aprobar");
}

}  // namespace
}  // namespace morvalen
