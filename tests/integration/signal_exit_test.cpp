// The real GTK shell ended by a signal, as a logout (SIGHUP), the run command (SIGINT) or a
// shutdown (SIGTERM) ends it:
//
//   signal_exit_test <folder>
//
// With a signed update ready (from a loopback server, installed over <folder>/installed), the
// bridge holding a user's keys with an extension connected, and the SSH agent unlocked, it
// prints "ready" and runs the event loop until the signal ends it. When the exit is requested
// it prints what the lock path left ("bridge locked|unlocked", "agent locked|unlocked"); the
// extension's side, a process of its own, writes every frame it is sent to <folder>/frames,
// one a line.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/states.hpp"
#include "bridge/ext_bridge_state.hpp"
#include "bridge/ext_pipe.hpp"
#include "bridge/ext_protocol.hpp"
#include "bridge/frame.hpp"
#include "integration/test_display.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "ssh_agent/ssh_agent_control.hpp"
#include "updater/loopback_server.hpp"
#include "updater/minisign_tool.hpp"

namespace morvalen {
AssetTable probe_assets();
}

namespace {

using namespace morvalen;
namespace fs = std::filesystem;
using shell::Json;

int fail(const char* what) {
  std::printf("FAIL: %s\n", what);
  std::fflush(stdout);
  return 1;
}

bool send_frame(int fd, const Json& body) {
  const auto frame = bridge::encode_frame(body.dump());
  return frame && ::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(frame->size());
}

bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> read_frame(int fd) {
  std::array<std::uint8_t, bridge::kFrameHeaderBytes> header{};
  if (!read_exact(fd, header.data(), header.size())) return std::nullopt;
  const auto length = bridge::frame_length(header);
  if (!length) return std::nullopt;
  std::string body(*length, '\0');
  if (!read_exact(fd, reinterpret_cast<std::uint8_t*>(body.data()), body.size()))
    return std::nullopt;
  return body;
}

// An extension on the bridge: its hello, one status request answered, then every frame it is
// sent, to the file, until the connection closes.
int connect_extension(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (!send_frame(fd, {{"origin", bridge::allowed_origins().front()}, {"t", "host"}, {"v", 1}}) ||
      !send_frame(fd, {{"t", "status"}, {"id", 1}}) || !read_frame(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Unanswered final : shell::Responder {
  void deliver(bool, shell::Json) override {}
};

// A ready update, the bridge holding a user's keys with an extension connected and told of
// them, and the SSH agent unlocked; then "ready" on standard output.
void prepare(shell::GtkApp& app, const fs::path& folder) {
  // The update the background check would bring, asked for now.
  app.enter(
      shell::Invocation{"update_check", Json::object(), "main", std::make_shared<Unanswered>()});
  const auto update = app.states().get<UpdateState>();
  const bool ready = app.iterate_until(
      [&] {
        std::lock_guard lock(update->pending_mutex);
        return std::holds_alternative<PendingUpdate>(update->pending);
      },
      60000);
  if (!ready) std::exit(fail("no update became ready"));

  app.states().get<bridge::ExtBridgeState>()->set_unlocked_keys("user-1", SecureBuffer(32),
                                                                SecureBuffer(32));
  app.states().get<ssh_agent::SshAgentControl>()->agent()->set_unlocked();
  const auto socket_path = bridge::bridge_socket_path(app.context().identifier);
  int extension = -1;
  for (int i = 0; i < 600 && extension < 0; ++i) {
    if (socket_path) extension = connect_extension(*socket_path);
    if (extension < 0) app.iterate_until([] { return false; }, 100);
  }
  if (extension < 0) std::exit(fail("the extension could not reach the bridge"));
  // The extension's side is a process of its own, so what it writes down is what reached it
  // before this one ended; its copy of standard output keeps the script reading until then.
  const std::string frames = (folder / "frames").string();
  std::fflush(nullptr);
  const pid_t reader = ::fork();
  if (reader < 0) std::exit(fail("fork"));
  if (reader == 0) {
    // Only the connection, standard output and standard error stay open: a copy of the
    // bridge's end of the connection would keep it from ever ending.
    if (::dup2(extension, 3) < 0) ::_exit(1);
    ::close_range(4, ~0U, 0);
    const int out = ::open(frames.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    while (const auto frame = read_frame(3)) {
      const std::string line = *frame + "\n";
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(extension);
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = argv[1];
  if (const std::string error = testing::open_test_display(); !error.empty())
    return fail(error.c_str());

  testing::LoopbackServer updates;
  const auto key = testing::make_minisign_key(folder, "release");
  const fs::path package = folder / "package";
  std::ofstream(package) << "new program 9.9.9";
  const std::string signature =
      testing::minisign_sign(key, package, "timestamp:1\tfile:morvalen\tversion:9.9.9");
  if (signature.empty()) return fail("minisign");
  updates.serve("/morvalen", {200, testing::read_text(package)});
  updates.serve("/latest.json", {200, nlohmann::json{{"version", "9.9.9"},
                                                     {"platforms",
                                                      {{"linux-x86_64",
                                                        {{"url", updates.url("/morvalen")},
                                                         {"signature", testing::b64(signature)}}}}}}
                                          .dump()});
  std::ofstream(folder / "installed") << "old program";

  auto handlers = app_handlers();
  auto inner = handlers.on_run_event;
  handlers.on_run_event = [inner](shell::AppHandle& app, shell::RunEvent event) {
    inner(app, event);
    if (event != shell::RunEvent::exit_requested) return;
    const auto bridge = app.states().get<bridge::ExtBridgeState>();
    const auto agent = app.states().get<ssh_agent::SshAgentControl>();
    std::printf("bridge %s\n", bridge && !bridge->current_user() ? "locked" : "unlocked");
    std::printf("agent %s\n", agent && !agent->agent()->unlocked() ? "locked" : "unlocked");
    std::fflush(stdout);
  };
  // What the test needs is made once set-up has run, from the loop the signal will end.
  shell::GtkApp* app = nullptr;
  auto setup = handlers.setup;
  handlers.setup = [setup, &app, folder](shell::AppHandle& handle) {
    std::string error = setup(handle);
    if (error.empty()) handle.post_main([&app, folder] { prepare(*app, folder); });
    return error;
  };
  auto states = std::make_unique<shell::StateRegistry>();
  manage_initial_states(*states);
  auto context = build_app_context(probe_assets());
  context->updates.endpoints = {updates.url("/latest.json")};
  context->updates.pubkey = key.pubkey_setting();
  context->updates.install_path = (folder / "installed").string();
  app = new shell::GtkApp(std::move(*context), handlers, std::move(states));
  app->run();  // ends the process
}
