// Puts or gets one sealed item with a given device key, for checks by outside tools.
//   sealed_item_tool put|get DIR NAME KEY_HEX   (put reads the plaintext from stdin)
// Exit status: 0 done, 3 no such item, 1 failure.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/fake_credential_backend.hpp"
#include "secrets/sealed_store.hpp"

namespace {

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvalen;
  if (argc != 5) return 1;
  const std::string op = argv[1];
  auto backend = std::make_shared<testing::FakeCredentialBackend>();
  backend->plant("orvendal.morvalen.desktop", "device-key-v1", from_hex(argv[4]));
  SealedStore store(argv[2], DeviceKey("orvendal.morvalen.desktop", backend));
  if (op == "put") {
    std::vector<std::uint8_t> plain((std::istreambuf_iterator<char>(std::cin)),
                                    std::istreambuf_iterator<char>());
    return store.put(argv[3], plain) == kStatusOk ? 0 : 1;
  }
  if (op == "get") {
    auto item = store.get(argv[3]);
    if (item.status != kStatusOk) return 1;
    if (!item.value) return 3;
    std::fwrite(item.value->data(), 1, item.value->size(), stdout);
    return 0;
  }
  return 1;
}
