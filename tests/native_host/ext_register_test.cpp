/*
 * Runs register_native_hosts on a throwaway folder tree and inspects the manifests it leaves on
 * disk. The fixture derives the app folder and the browser folders from one root under the
 * temporary directory, and SetUp must fill them before a test registers anything. Tests then
 * compare contents, inodes and times, or put an obstacle in a manifest's place first and look at
 * which browsers still got their copy. The ExtensionIds test needs no folders: it checks how a
 * configured list of ids is split and that registration gets the same ids as the bridge.
 */
#include "bridge/ext_register.hpp"
#include "bridge/extension_ids.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>

namespace morvalen {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing manifest shows up as a text
// mismatch instead of an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// st starts zeroed, so a path that stat cannot reach gives time 0 and not leftover memory.
struct timespec mtime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders.
    root = fs::temp_directory_path() / ("morvalen-register-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left, since TearDown did not run
    // there.
    fs::remove_all(root);
    folders = native_host_folders(root / "home", root / "data", root / "home" / ".config");
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  NativeHostFolders folders;
  NativeHostSettings settings{"orvendal.morvalen.desktop",
                              {"aaaabbbbccccddddeeeeffffgggghhhh", "iiiijjjjkkkkllllmmmmnnnnoooopppp"},
                              "companion-extension@morvalen.desktop"};
  // The space and the accented letter must reach the manifest's path as they are, neither escaped
  // nor quoted.
  const fs::path exe = "/opt/Morvalen \u00e9/morvalen";
};

TEST_F(RegisterTest, WritesBothManifestsInTheirExactFormAndEveryBrowsersCopy) {
  register_native_hosts(settings, exe, folders);
  // Compared byte for byte: sorted keys, two-space indent, a slash after each extension id and a
  // final newline all count.
  const std::string chromium =
      "{\n"
      "  \"allowed_origins\": [\n"
      "    \"chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh/\",\n"
      "    \"chrome-extension://iiiijjjjkkkkllllmmmmnnnnoooopppp/\"\n"
      "  ],\n"
      "  \"description\": \"Morvalen para escritorio: desbloqueo de la extensi\u00f3n\",\n"
      "  \"name\": \"orvendal.morvalen.desktop\",\n"
      "  \"path\": \"/opt/Morvalen \u00e9/morvalen\",\n"
      "  \"type\": \"stdio\"\n"
      "}\n";
  EXPECT_EQ(read(folders.app / "orvendal.morvalen.desktop.json"), chromium);
  EXPECT_EQ(read(folders.chrome / "orvendal.morvalen.desktop.json"), chromium);
  EXPECT_EQ(read(folders.chromium / "orvendal.morvalen.desktop.json"), chromium);
  EXPECT_EQ(read(folders.edge / "orvendal.morvalen.desktop.json"), chromium);
  const std::string firefox = read(folders.firefox / "orvendal.morvalen.desktop.json");
  EXPECT_EQ(firefox, read(folders.app / "orvendal.morvalen.desktop.firefox.json"));
  // Also rules out that the two Firefox files above were equal only because both were missing and
  // read as empty.
  EXPECT_TRUE(firefox.starts_with("{\n  \"allowed_extensions\": [\n    \"companion-extension@morvalen.desktop\"\n  ],\n"))
      << firefox;
  EXPECT_FALSE(fs::exists(folders.app / "orvendal.morvalen.desktop.json.tmp"));
}

TEST_F(RegisterTest, ASecondStartWritesNothingAMoveOrAnEditRewrites) {
  register_native_hosts(settings, exe, folders);
  const auto chrome = folders.chrome / "orvendal.morvalen.desktop.json";
  const auto before = mtime(chrome);
  struct stat st1 {};
  ::stat(chrome.c_str(), &st1);
  register_native_hosts(settings, exe, folders);
  struct stat st2 {};
  ::stat(chrome.c_str(), &st2);
  // Renaming a new file over the old one would change the inode even with equal content; a rewrite
  // in place would keep the inode but move the time compared next.
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // not replaced
  EXPECT_EQ(before.tv_nsec, mtime(chrome).tv_nsec);

  std::ofstream(chrome) << "{\"edited\": true}";
  // One call covers both causes of a rewrite: Chrome's copy was edited, while Firefox's was left
  // alone and is out of date only because the program's path changed.
  register_native_hosts(settings, "/usr/local/bin/morvalen", folders);
  EXPECT_NE(read(chrome).find("\"path\": \"/usr/local/bin/morvalen\""), std::string::npos);
  EXPECT_NE(read(folders.firefox / "orvendal.morvalen.desktop.json").find("/usr/local/bin/morvalen"),
            std::string::npos);
}

TEST_F(RegisterTest, AFirefoxManifestThatCannotBeWrittenLeavesTheOthersRegistered) {
  fs::create_directories(folders.app);
  // A directory under the manifest's own name makes the app folder's Firefox manifest impossible
  // to write, whatever the user's rights.
  fs::create_directories(folders.app / "orvendal.morvalen.desktop.firefox.json");  // a folder in the way
  register_native_hosts(settings, exe, folders);
  EXPECT_TRUE(fs::exists(folders.chrome / "orvendal.morvalen.desktop.json"));
  EXPECT_TRUE(fs::exists(folders.edge / "orvendal.morvalen.desktop.json"));
  EXPECT_FALSE(fs::exists(folders.firefox / "orvendal.morvalen.desktop.json"));
}

TEST_F(RegisterTest, AChromiumManifestThatCannotBeWrittenStopsEverything) {
  fs::create_directories(folders.app / "orvendal.morvalen.desktop.json");
  register_native_hosts(settings, exe, folders);
  // Not even the browser folders may exist, so the app folder's Chromium manifest has to succeed
  // before any of them is created.
  EXPECT_FALSE(fs::exists(folders.chrome));
  EXPECT_FALSE(fs::exists(folders.firefox));
}

TEST_F(RegisterTest, AFifoALinkOrAFolderInPlaceOfAManifestOrItsTemporaryIsNeverFollowedNorWaitedOn) {
  const fs::path target = root / "elsewhere.json";
  const fs::path chrome = folders.chrome / "orvendal.morvalen.desktop.json";
  // Two places times three kinds gives six rounds, each on a freshly emptied root.
  for (const fs::path& place : {chrome, fs::path(chrome.string() + ".tmp")}) {
    for (const char* kind : {"fifo", "link", "folder"}) {
      fs::remove_all(root);
      fs::create_directories(folders.chrome);
      std::ofstream(target) << "not ours";
      if (kind == std::string("fifo")) ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
      if (kind == std::string("link")) fs::create_symlink(target, place);
      if (kind == std::string("folder")) fs::create_directories(place / "inside");
      // Runs on another thread because opening a FIFO with no process at its other end can block
      // without limit.
      auto done = std::async(std::launch::async, [&] { register_native_hosts(settings, exe, folders); });
      const bool in_time = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
      EXPECT_TRUE(in_time) << place << " " << kind;
      // The future of std::async waits in its destructor, so a stuck call would hang the whole
      // test. Opening the FIFO for reading and writing supplies the missing other end and lets the
      // call finish after the failure has been recorded.
      while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const int fd = ::open(place.c_str(), O_RDWR | O_NONBLOCK);  // frees a blocked open
        if (fd >= 0) ::close(fd);
      }
      // Writing through the link would have replaced this text.
      EXPECT_EQ(read(target), "not ours") << place << " " << kind;
      // The browsers still find the host wherever the folder allowed a manifest.
      EXPECT_TRUE(fs::is_regular_file(folders.firefox / "orvendal.morvalen.desktop.json")) << kind;
    }
  }
}

TEST(ExtensionIds, TheConfiguredListSplitsOneWayForRegistrationAndTheBridge) {
  const std::vector<std::string> two{"aaaabbbbccccddddeeeeffffgggghhhh", "iiiijjjjkkkkllllmmmmnnnnoooopppp"};
  // Commas, semicolons and spaces all separate or pad ids. In the last list the doubled comma and
  // the final semicolon leave empty pieces, which are dropped, so two ids remain.
  for (const std::string list :
       {"aaaabbbbccccddddeeeeffffgggghhhh,iiiijjjjkkkkllllmmmmnnnnoooopppp",
        "aaaabbbbccccddddeeeeffffgggghhhh, iiiijjjjkkkkllllmmmmnnnnoooopppp",
        "aaaabbbbccccddddeeeeffffgggghhhh;iiiijjjjkkkkllllmmmmnnnnoooopppp",
        " aaaabbbbccccddddeeeeffffgggghhhh ,, iiiijjjjkkkkllllmmmmnnnnoooopppp;"}) {
    EXPECT_EQ(bridge::split_extension_ids(list), two) << list;
  }
  EXPECT_TRUE(bridge::split_extension_ids("").empty());
  // Registration takes the deployment's list by the same rule.
  EXPECT_EQ(deployment_native_host_settings("x").chromium_ids, bridge::chromium_extension_ids());
}

}  // namespace
}  // namespace morvalen
