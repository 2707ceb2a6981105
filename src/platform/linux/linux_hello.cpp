#include "platform/hello.hpp"

namespace morvalen::platform {
namespace {

// Linux has no key store that only a verified user can use, so nothing here pretends
// to be one: the callers answer as they do on a device without Windows Hello.
class LinuxHello final : public Hello {
 public:
  std::optional<HResult> begin_thread() override { return std::nullopt; }
  void end_thread() override {}

  Support is_supported() override { return {std::nullopt, false}; }
  Retrieval request_create(std::string_view) override {
    return {std::nullopt, key_status::unknown_error, nullptr};
  }
  Retrieval open(std::string_view) override {
    return {std::nullopt, key_status::not_found, nullptr};
  }
  std::optional<HResult> remove(std::string_view) override { return std::nullopt; }

  Consent consent_availability() override {
    return {std::nullopt, consent_availability::device_not_present};
  }
  Consent request_consent(std::string_view) override {
    return {std::nullopt, consent_result::device_not_present};
  }

  void bring_dialog_forward() override {}
};

}  // namespace

std::shared_ptr<Hello> make_platform_hello() {
  static const auto hello = std::make_shared<LinuxHello>();
  return hello;
}

}  // namespace morvalen::platform
