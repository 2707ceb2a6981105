/*
 * Turns SSH agent and browser bridge notifications into JSON events for the page in the main
 * window. Apart from pairings_changed, a notifier method builds a payload around the request id,
 * adds its own fields and passes it to emit_json_to_main. Approval and pairing requests, and
 * sign-ins that need consent, raise the main window first; the others leave the windows as they
 * are. No method returns an answer or keeps anything between calls.
 */
#include "app/notifiers.hpp"

#include "app/main_window.hpp"
#include "common/base64.hpp"

namespace morvalen {
namespace {

shell::Json with_id(std::uint64_t request_id) {
  shell::Json payload = shell::Json::object();
  payload["requestId"] = request_id;
  return payload;
}

// JSON has no byte type, so both spans travel as padded base64 text: the bytes 01 02 03 become
// "AQID". The payload holds that text, not the spans.
shell::Json sign_payload(std::uint64_t id, std::span<const std::uint8_t> blob, std::span<const std::uint8_t> data) {
  auto payload = with_id(id);
  payload["blob"] = base64_encode(blob, Base64Form::standard);
  payload["data"] = base64_encode(data, Base64Form::standard);
  return payload;
}

class AppSshAgentNotifier final : public SshAgentNotifier {
 public:
  explicit AppSshAgentNotifier(shell::AppHandle& app) : app_(app) {}
  void list_request(std::uint64_t id) override { emit_json_to_main(app_, "ssh:list-request", with_id(id)); }
  void approve_request(std::uint64_t id, const std::string& client, const std::string& fingerprint,
                       const std::string& title) override {
    // The window comes up before the event goes out, since the page's question needs the user to
    // see it.
    show_main_window(app_);
    auto payload = with_id(id);
    payload["app"] = client;
    payload["fingerprint"] = fingerprint;
    payload["title"] = title;
    emit_json_to_main(app_, "ssh:approve-request", std::move(payload));
  }
  void approve_cancel(std::uint64_t id) override { emit_json_to_main(app_, "ssh:approve-cancel", with_id(id)); }
  void sign_request(std::uint64_t id, std::span<const std::uint8_t> blob,
                    std::span<const std::uint8_t> data) override {
    emit_json_to_main(app_, "ssh:sign-request", sign_payload(id, blob, data));
  }
  // One event, so one hop into the page and one answer back.
  void list_and_sign_request(std::uint64_t list_id, std::uint64_t sign_id, std::span<const std::uint8_t> blob,
                             std::span<const std::uint8_t> data) override {
    auto payload = sign_payload(sign_id, blob, data);
    // Two ids share this payload: with list_id 7 and sign_id 8 the page gets requestId 8 and
    // listRequestId 7.
    payload["listRequestId"] = list_id;
    emit_json_to_main(app_, "ssh:list-sign-request", std::move(payload));
  }

 private:
  shell::AppHandle& app_;
};

class AppExtBridgeNotifier final : public ExtBridgeNotifier {
 public:
  explicit AppExtBridgeNotifier(shell::AppHandle& app) : app_(app) {}
  void pair_request(std::uint64_t id, const std::string& browser) override {
    show_main_window(app_);
    auto payload = with_id(id);
    payload["browser"] = browser;
    emit_json_to_main(app_, "ext:pair-request", std::move(payload));
  }
  void pair_cancel(std::uint64_t id) override { emit_json_to_main(app_, "ext:pair-cancel", with_id(id)); }
  // Belongs to no request, so the payload is null and carries no requestId.
  void pairings_changed() override { emit_json_to_main(app_, "ext:pairings-changed", nullptr); }
  void signin_request(std::uint64_t id, const std::string& browser, const std::string& ext_pub,
                      bool consent) override {
    // Without consent to ask for, the request reaches the page without bringing the window up; the
    // flag is sent in both cases.
    if (consent) show_main_window(app_);
    auto payload = with_id(id);
    payload["browser"] = browser;
    payload["extPub"] = ext_pub;
    payload["consent"] = consent;
    emit_json_to_main(app_, "ext:signin-request", std::move(payload));
  }
  void signin_cancel(std::uint64_t id) override { emit_json_to_main(app_, "ext:signin-cancel", with_id(id)); }

 private:
  shell::AppHandle& app_;
};

}  // namespace

void emit_json_to_main(shell::AppHandle& app, std::string_view event, shell::Json payload) {
  app.emit("main", event, std::move(payload));
}

std::shared_ptr<SshAgentNotifier> make_ssh_agent_notifier(shell::AppHandle& app) {
  return std::make_shared<AppSshAgentNotifier>(app);
}

std::shared_ptr<ExtBridgeNotifier> make_ext_bridge_notifier(shell::AppHandle& app) {
  return std::make_shared<AppExtBridgeNotifier>(app);
}

}  // namespace morvalen
