// The application over the headless shell with the bridge serving its socket, for the
// test extension. Two modes of one executable, so that the bridge's peer check (the
// same program at the other end) holds for the relay as it does for host mode:
//
//   bridge_peer_host serve <folder> [<pair> <consent> <paired> <hold> ms]
//                                     the app; control lines on stdin, answers on stdout
//   bridge_peer_host relay <socket>   copies stdin to the socket and the socket to stdout
//   bridge_peer_host host <origin>    host mode itself, as a browser starts it
//
// Control lines: "pair <origin> <userId> <extPub> <browser>" -> "paired <id> <desktopPub>";
// "keys <userId|-> <codes base64|-> <passwords base64|->" -> "ok"; "tray-lock" -> "ok"
// (the tray's lock item); "events <name>" -> "events <count>"; "event <name>" -> "event
// <payload of the last one, or none>"; "command <name> <json args>" -> "answer ok|err
// <json>" (the page's command from the main window); "main-visible" -> "visible 0|1";
// "hide-main" -> "ok"; "quit".
// Every state lives in the folder and an in-memory credential store.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/notifiers.hpp"
#include "bridge/ext_bridge_state.hpp"
#include "bridge/ext_host.hpp"
#include "bridge/ext_pipe.hpp"
#include "bridge/ext_protocol.hpp"
#include "common/base64.hpp"
#include "fakes/fake_secret_stores.hpp"

namespace {

using namespace morvalen;

bool copy_all(int from, int to) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return n == 0;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
  }
}

int relay(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
  std::thread up([fd] {
    copy_all(STDIN_FILENO, fd);
    ::shutdown(fd, SHUT_WR);
  });
  up.detach();
  copy_all(fd, STDOUT_FILENO);
  return 0;
}

// Whether a socket listens at the path: the kernel's table of local sockets marks listening
// ones with __SO_ACCEPTCON (0x10000) in the flags column.
bool listening(const std::filesystem::path& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
    if (name == path.string() && (std::stoul(flags, nullptr, 16) & 0x10000u) != 0) return true;
  }
  return false;
}

std::optional<SecureBuffer> key_arg(const std::string& text) {
  if (text == "-") return std::nullopt;
  return base64_decode_secret(text, Base64Form::standard);
}

int serve(const std::filesystem::path& folder, const std::vector<std::string>& times) {
  auto app = testing::make_app();
  auto backend = testing::manage_fake_secret_stores(app->states(), folder / "sealed");
  app->states().manage(std::make_shared<bridge::ExtBridgeState>(
      std::make_unique<bridge::SealedPairingStore>(std::make_shared<SealedStore>(
          folder / "sealed",
          DeviceKey("orvendal.morvalen.desktop", backend, std::make_shared<DeviceKeyLock>()))),
      make_ext_bridge_notifier(*app)));
  auto state = app->states().get<bridge::ExtBridgeState>();
  if (times.size() == 4) {
    const auto ms = [&](int i) { return std::chrono::milliseconds(std::stoll(times[i])); };
    state->set_prompt_times({ms(0), ms(1), ms(2), ms(3)});
  }
  if (!app->start().empty()) return 1;
  const auto path = bridge::bridge_socket_path(app->context().identifier);
  if (!path) return 1;
  // Ready once the server listens: the socket file appears at bind, before the listen, and a
  // connect in between is refused. Waiting on a test connection instead would take one of the
  // bridge's connection permits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!listening(*path)) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::cout << "not-listening " << path->string() << std::endl;
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cout << "ready " << path->string();
  for (const auto& origin : bridge::allowed_origins()) std::cout << " " << origin;
  std::cout << std::endl;

  std::mutex mutex;
  std::deque<std::string> lines;
  bool closed = false;
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    std::lock_guard lock(mutex);
    closed = true;
  });
  reader.detach();

  for (;;) {
    std::optional<std::string> line;
    app->pump_until(
        [&] {
          std::lock_guard lock(mutex);
          return closed || !lines.empty();
        },
        std::chrono::milliseconds(50));
    {
      std::lock_guard lock(mutex);
      if (!lines.empty()) {
        line = lines.front();
        lines.pop_front();
      } else if (closed) {
        break;
      }
    }
    if (!line) continue;
    std::istringstream in(*line);
    std::string op;
    in >> op;
    if (op == "quit") break;
    if (op == "pair") {
      std::string origin, user, ext_pub, browser;
      in >> origin >> user >> ext_pub >> browser;
      const auto made = state->create_pairing(origin, user, ext_pub, browser);
      if (made.pairing) {
        std::cout << "paired " << made.pairing->id << " " << made.desktop_pub << std::endl;
      } else {
        std::cout << (made.error == bridge::PairingError::busy ? "busy" : "unsupported")
                  << std::endl;
      }
    } else if (op == "keys") {
      std::string user, codes, passwords;
      in >> user >> codes >> passwords;
      state->set_unlocked_keys(user == "-" ? std::nullopt : std::optional<std::string>(user),
                               key_arg(codes), key_arg(passwords));
      std::cout << "ok" << std::endl;
    } else if (op == "tray-lock") {
      app->tray_menu("lock");
      std::cout << "ok" << std::endl;
    } else if (op == "events") {
      std::string name;
      in >> name;
      app->pump();
      std::size_t count = 0;
      for (const auto& e : app->emitted()) count += e.event == name;
      std::cout << "events " << count << std::endl;
    } else if (op == "event") {
      std::string name;
      in >> name;
      app->pump();
      std::optional<shell::Json> last;
      for (const auto& e : app->emitted()) {
        if (e.event == name) last = e.payload;
      }
      std::cout << "event " << (last ? last->dump() : "none") << std::endl;
    } else if (op == "command") {
      std::string name, args;
      in >> name;
      std::getline(in >> std::ws, args);
      const auto answer = app->invoke_and_wait("main", name, shell::Json::parse(args));
      if (!answer) {
        std::cout << "answer none" << std::endl;
      } else {
        std::cout << "answer " << (answer->ok ? "ok " : "err ") << answer->value.dump()
                  << std::endl;
      }
    } else if (op == "main-visible") {
      const auto main = app->window("main");
      std::cout << "visible " << (main && main->is_visible() ? 1 : 0) << std::endl;
    } else if (op == "hide-main") {
      if (const auto main = app->window("main")) main->hide();
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  std::_Exit(0);  // the detached reader may still block on stdin
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "relay") return relay(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "host") {
    return bridge::run_native_host("orvendal.morvalen.desktop", argv[2]);
  }
  if ((argc == 3 || argc == 7) && std::string(argv[1]) == "serve") {
    return serve(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  std::cerr << "usage: bridge_peer_host serve <folder> [4 times in ms] | relay <socket>\n";
  return 2;
}
