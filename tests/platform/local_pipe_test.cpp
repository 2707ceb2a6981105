/*
 * Exercises the local socket listener, the identity of a connected peer, and the lookup of a
 * process's executable and user. The LocalPipeTest cases work on one socket path inside a
 * temporary folder and check who may listen there and what is left on disk afterwards. The
 * ProcessImage cases fork real children and compare what is read about them with this test's own
 * executable. A forked child shows the test's image until its exec is done, so those cases poll
 * before they compare.
 */
#include "platform/local_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ssh_agent/temp_folder.hpp"

namespace morvalen::platform {
namespace {

class LocalPipeTest : public ::testing::Test {
 protected:
  // Must stay declared before path, whose initializer asks it for the folder.
  testing::TempRuntimeFolder folder;
  asio::io_context io;
  std::filesystem::path path = folder.path() / "test.sock";
};

TEST_F(LocalPipeTest, TheSocketIsOwnerOnlyAndRemovedWithItsListener) {
  {
    auto result = listen_local_pipe(io.get_executor(), path);
    ASSERT_TRUE(result.listener) << result.error.message();
    struct stat st {};
    // lstat, not stat, so that a link to a socket would not pass for the socket itself.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
  }
  // The listener ended with the block above. symlink_status also reports a dangling link, which a
  // plain exists would miss.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST_F(LocalPipeTest, FirstInstanceRule) {
  auto first = listen_local_pipe(io.get_executor(), path);
  ASSERT_TRUE(first.listener);
  // A live server holds the name.
  auto second = listen_local_pipe(io.get_executor(), path);
  EXPECT_FALSE(second.listener);
  EXPECT_EQ(second.error, std::errc::address_in_use);

  // A socket file that nobody serves any more is replaced.
  first.listener->acceptor().close();
  // Closing the acceptor leaves the socket file on disk with no one listening, so this call finds
  // the name taken but unserved.
  auto third = listen_local_pipe(io.get_executor(), path);
  ASSERT_TRUE(third.listener) << third.error.message();
  // The replaced listener must not remove the new server's socket when it goes.
  first.listener.reset();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST_F(LocalPipeTest, LeavesAnythingButASocketAlone) {
  std::ofstream(path) << "not a socket";
  auto result = listen_local_pipe(io.get_executor(), path);
  EXPECT_FALSE(result.listener);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(LocalPipeTest, RefusesAFolderOthersMayEnterOrALink) {
  ::chmod(folder.path().c_str(), 0755);
  // Mode 0755 lets group and others enter the folder, which is enough for a refusal although the
  // socket itself would be 0600.
  EXPECT_EQ(listen_local_pipe(io.get_executor(), path).error, std::errc::operation_not_permitted);
  ::chmod(folder.path().c_str(), 0700);

  const auto real = folder.path() / "real";
  const auto link = folder.path() / "link";
  std::filesystem::create_directory(real);
  ::chmod(real.c_str(), 0700);
  std::filesystem::create_directory_symlink(real, link);
  // The folder behind the link has mode 0700 and is accepted by its real path below, so the link
  // alone causes this refusal.
  EXPECT_EQ(listen_local_pipe(io.get_executor(), link / "x.sock").error,
            std::errc::not_a_directory);
  EXPECT_TRUE(listen_local_pipe(io.get_executor(), real / "x.sock").listener);
}

TEST_F(LocalPipeTest, PeerCredentialsNameThisProcessAndUser) {
  auto result = listen_local_pipe(io.get_executor(), path);
  ASSERT_TRUE(result.listener);
  LocalSocket client(io);
  // A false error code means success. The kernel queues the connection on the listening socket, so
  // connecting before accept does not block this single thread.
  ASSERT_FALSE(connect_local_pipe(client, path));
  LocalSocket server(io);
  result.listener->acceptor().accept(server);

  // Both ends belong to this process, so each must name the same process id and user as its peer.
  for (LocalSocket* end : {&server, &client}) {
    const auto peer = peer_credentials(*end);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(user_id_text(peer->uid), current_user_id_text());
  }
  EXPECT_EQ(current_user_id_text(), std::to_string(::getuid()));
  EXPECT_EQ(process_user(::getpid()), ::getuid());
}

TEST(ProcessImage, SameExecutableComparesTheFileNotThePath) {
  const auto own = process_image_path(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, std::filesystem::canonical("/proc/self/exe"));
  EXPECT_TRUE(same_executable(::getpid()));

  // Another program: its path is readable, but it is not this executable.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  std::optional<std::filesystem::path> theirs;
  // Passes over the moments when the child still runs the forked copy of this test; gives up after
  // 200 waits of 5 ms, about one second.
  for (int i = 0; i < 200 && (!theirs || theirs == own); ++i) {
    theirs = process_image_path(child);
    ::usleep(5000);
  }
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, std::filesystem::canonical("/bin/sleep"));
  EXPECT_FALSE(same_executable(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Gone: nothing to read.
  EXPECT_FALSE(process_image_path(child));
  // The waitpid above matters here: an unreaped child would still occupy its process id and its
  // entry under /proc.
  EXPECT_FALSE(process_user(child));
  EXPECT_FALSE(same_executable(child));
}

// Starts the program with the argument 30, so it lives long enough to be inspected; the caller
// must kill and reap it. If exec fails the child leaves through _exit with 127 and does not go on
// running the tests.
pid_t start(const std::filesystem::path& program) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), "sleep", "30", nullptr);
    ::_exit(127);
  }
  return child;
}

// The image once exec has replaced the forked copy of this test.
std::optional<std::filesystem::path> image_after_exec(pid_t child) {
  // Polls for up to 400 times 5 ms, about two seconds, until the image differs from this test's
  // own. Not usable for a child that runs this same executable: it would time out with nullopt.
  const auto own = process_image_path(::getpid());
  for (int i = 0; i < 400; ++i) {
    auto image = process_image_path(child);
    if (image && image != own) return image;
    ::usleep(5000);
  }
  return std::nullopt;
}

TEST(ProcessImage, PathsAreCanonicalAndACopyIsAnotherProgram) {
  testing::TempRuntimeFolder folder;
  const auto link = folder.path() / "link-to-sleep";
  const auto copy = folder.path() / "copy-of-sleep";
  std::filesystem::create_symlink("/bin/sleep", link);
  std::filesystem::copy_file("/bin/sleep", copy);
  // The link must be reported as the file it leads to, the copy under its own path although its
  // bytes equal those of sleep.
  const struct {
    std::filesystem::path started;
    std::filesystem::path image;
  } cases[] = {{link, std::filesystem::canonical("/bin/sleep")}, {copy, copy}};
  for (const auto& c : cases) {
    const pid_t child = start(c.started);
    ASSERT_GT(child, 0);
    EXPECT_EQ(image_after_exec(child), c.image) << c.started;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }

  // A forked child runs this very file under another process id.
  const pid_t twin = ::fork();
  // The twin does not exec, so it keeps this test's executable; it pauses so that it cannot run on
  // into the remaining tests.
  if (twin == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(same_executable(twin));
  ::kill(twin, SIGKILL);
  ::waitpid(twin, nullptr, 0);
}

}  // namespace
}  // namespace morvalen::platform
