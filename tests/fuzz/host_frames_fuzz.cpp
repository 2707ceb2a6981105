// Host mode's relay: browser frames in, bridge frames out, and back again. What comes
// back is exactly the input up to its first frame that is not whole and in range.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge/host_relay.hpp"

namespace {

std::vector<std::uint8_t> drain(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + n);
  return out;
}

// The relay between a writer and a reader of its own, as the browser and the bridge are: a
// relay that writes more than a socket holds (many small frames) must not wait on a reader
// that only starts once it has finished.
std::vector<std::uint8_t> through(void (*relay)(int, int), const std::vector<std::uint8_t>& input) {
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0) std::abort();
  std::thread writer([&] {
    // A relay that stops reading early leaves the rest unread: the write then fails, and ends.
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::send(in[0], input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(in[0], SHUT_WR);
  });
  std::vector<std::uint8_t> result;
  std::thread reader([&] { result = drain(out[1]); });
  relay(in[1], out[0]);
  ::shutdown(out[0], SHUT_WR);
  ::shutdown(in[1], SHUT_RDWR);
  writer.join();
  reader.join();
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  return result;
}

void bridge_to_browser(int pipe_fd, int out_fd) { morvalen::bridge::relay_bridge_frames(pipe_fd, out_fd); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  // The whole frames at the start, as the relay should pass them.
  std::size_t whole = 0;
  while (size - whole >= 4) {
    std::uint32_t n;
    std::memcpy(&n, data + whole, 4);
    if (n == 0 || n > 65536 || size - whole - 4 < n) break;
    whole += 4 + n;
  }
  const auto bridged = through(morvalen::bridge::relay_browser_frames, input);
  if (bridged.size() != whole) std::abort();
  const auto back = through(bridge_to_browser, bridged);
  if (back.size() != whole || (whole > 0 && std::memcmp(back.data(), data, whole) != 0)) std::abort();
  return 0;
}
