#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace morvalen {

// How the SSH agent, which has no user interface, asks the page for answers. Every
// operation returns at once; a lost event ends by the request's own time-out.
class SshAgentNotifier {
 public:
  virtual ~SshAgentNotifier() = default;
  virtual void list_request(std::uint64_t request_id) = 0;
  virtual void approve_request(std::uint64_t request_id, const std::string& app,
                               const std::string& fingerprint, const std::string& title) = 0;
  virtual void approve_cancel(std::uint64_t request_id) = 0;
  virtual void sign_request(std::uint64_t request_id, std::span<const std::uint8_t> blob,
                            std::span<const std::uint8_t> data) = 0;
  // A signature asked for beside the list it waits on; a page that can answers both at once.
  virtual void list_and_sign_request(std::uint64_t list_id, std::uint64_t sign_id,
                                     std::span<const std::uint8_t> blob,
                                     std::span<const std::uint8_t> data) {
    list_request(list_id);
    sign_request(sign_id, blob, data);
  }
};

// The same for the browser-extension bridge.
class ExtBridgeNotifier {
 public:
  virtual ~ExtBridgeNotifier() = default;
  virtual void pair_request(std::uint64_t request_id, const std::string& browser) = 0;
  virtual void pair_cancel(std::uint64_t request_id) = 0;
  virtual void pairings_changed() = 0;
  virtual void signin_request(std::uint64_t request_id, const std::string& browser,
                              const std::string& ext_pub, bool consent) = 0;
  virtual void signin_cancel(std::uint64_t request_id) = 0;
};

}  // namespace morvalen
