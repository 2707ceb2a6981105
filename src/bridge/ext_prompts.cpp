// The two requests that wait for the user: pairing and sign-in.

#include <variant>

#include "bridge/ext_commands.hpp"
#include "bridge/ext_crypto.hpp"
#include "bridge/ext_protocol.hpp"

namespace morvalen::bridge {
namespace {

// Exact, case-sensitive match: "Chrome" passes, "chrome" is answered with bad_request by both
// handlers. The same text goes to the prompt and into a new pairing.
bool is_browser(std::string_view s) { return s == "Chrome" || s == "Edge" || s == "Firefox"; }

// The key arrives inside the request that it verifies, so the handlers check that it is a P-256
// key before verify_ext_signature uses it.
bool is_spki_text(std::string_view text) {
  const auto der = decode_b64url(text, kExtPubMaxBytes);
  return der && is_p256_spki(*der);
}

// The receiving end of one prompt. Leaving the flow in any way (an ended run
// included) stops listening, so the slot never keeps a request nobody waits for.
template <typename Answer>
class Listener {
 public:
  using Channel = WaitSlot<Answer>;
  using End = typename Channel::End;

  // The channel gets the timer that wait() sleeps on, and open_prompt copies the channel into the
  // slot. Both are shared pointers because the slot's copy can outlive this object.
  explicit Listener(const asio::any_io_executor& executor)
      : timer_(std::make_shared<asio::steady_timer>(executor)),
        channel_(std::make_shared<Channel>(timer_)) {}
  // After a finished wait() this is the second abandon() on the same channel, so abandon() has to
  // accept repeated calls.
  ~Listener() { channel_->abandon(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::shared_ptr<Channel>& channel() const { return channel_; }

  // The answer, or nullopt at the deadline or when the sending end closed.
  asio::awaitable<std::optional<Answer>> wait(std::chrono::milliseconds limit) {
    // Fixed once, so an early wake does not lengthen the wait: with a limit of 60 s and a wake
    // after 20 s, the timer is armed again for the remaining 40 s.
    const auto deadline = PromptClock::now() + limit;
    for (;;) {
      // Checked before the first sleep too, so an answer that came between the notification and
      // this call is seen at once.
      if (channel_->end() != End::open || PromptClock::now() >= deadline) break;
      timer_->expires_at(deadline);
      // A cancelled timer completes with an error, which would otherwise be thrown into the
      // coroutine. The loop looks at the channel and the clock instead of the error.
      std::error_code ignored;
      co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // The state that abandon() returns decides, not the reason the loop ended, so an answer
    // delivered right at the deadline still counts.
    if (channel_->abandon() != End::delivered) co_return std::nullopt;
    co_return channel_->take();
  }

 private:
  // Declared before channel_, because members are initialised in this order and the channel is
  // built from the timer.
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<Channel> channel_;
};

// Under the slot's lock: "busy" while another prompt waits, "denied" during a hold
// (when it applies), else the request takes the slot under a new id.
template <typename Answer>
std::variant<std::uint64_t, std::string_view> open_prompt(PromptSlot<Answer>& slot,
                                                          const Listener<Answer>& listener,
                                                          bool hold_applies) {
  std::lock_guard lock(slot.mutex);
  // A pending entry whose channel is no longer open does not block; it is overwritten below.
  if (slot.pending && slot.pending->channel->end() == WaitSlot<Answer>::End::open) {
    return std::string_view("busy");
  }
  if (hold_applies && slot.hold_until && PromptClock::now() < *slot.hold_until) {
    return std::string_view("denied");
  }
  // Raised under the lock, so two prompts cannot share an id. close_prompt relies on this to
  // recognise its own request.
  const std::uint64_t id = ++slot.next_request_id;
  slot.pending = typename PromptSlot<Answer>::Waiting{id, listener.channel()};
  return id;
}

// Under the slot's lock after the wait: true when the request was still there
// (nobody answered), which the caller announces as a cancel.
template <typename Answer>
bool close_prompt(PromptSlot<Answer>& slot, std::uint64_t id, bool start_hold,
                  std::chrono::milliseconds hold) {
  std::lock_guard lock(slot.mutex);
  bool unanswered = false;
  // The id is compared because a newer prompt may hold the slot by now: if request 7 has ended and
  // 8 took its place, closing 7 must leave 8 alone and return false.
  if (slot.pending && slot.pending->id == id) {
    slot.pending.reset();
    unanswered = true;
  }
  // Independent of the check above: a refusal that already emptied the slot still starts the hold.
  if (start_hold) slot.hold_until = PromptClock::now() + hold;
  return unanswered;
}

}  // namespace

// Checks the request and its signature, asks the user, then creates the pairing and signs the
// reply. The parameters are references used after the wait, so the caller must keep them alive
// until the coroutine ends.
asio::awaitable<Outcome> handle_pair(ExtBridgeState& state, BridgeConnection& connection,
                                     const std::string& origin, const Json& request) {
  // Taken before any other check, so a request that fails later has spent its challenge too and
  // the extension needs a new status reply.
  const auto taken = take_nonce(connection);
  if (!taken) co_return Outcome::error("bad_nonce");
  const std::string& nonce = *taken;
  const auto user_id = read_text_field(request, "userId", 128);
  const auto ext_pub = read_b64url_field(request, "extPub", kExtPubMaxBytes);
  const auto browser = read_text_field(request, "browser", 16);
  const auto sig = read_b64url_field(request, "sig", kSignatureBytes);
  if (!user_id || !ext_pub || !browser || !sig) co_return Outcome::error("bad_request");
  if (!valid_user_id(*user_id) || !is_browser(*browser) || !is_spki_text(*ext_pub)) {
    co_return Outcome::error("bad_request");
  }
  const auto enabled = state.enabled();
  if (enabled.status != kStatusOk || !enabled.value) co_return Outcome::error("disabled");
  // The signature is checked with the key from the request, so it proves possession of the private
  // key and ties nonce, origin, user and browser to it. Whether that key may pair is left to the
  // user's answer.
  if (!verify_ext_signature(*ext_pub,
                            signed_message("pair", {nonce, origin, *user_id, *ext_pub, *browser}),
                            *sig)) {
    co_return Outcome::error("bad_signature");
  }
  // Only the presence of the key matters here: without it the pairing would be refused after the
  // prompt, so the user is not asked at all.
  if (const auto held = state.space_key(*user_id, "codes"); !held.key) {
    co_return Outcome::error(key_error_code(held.error));
  }  // the copy wipes itself here

  auto& slot = state.pair_slot();
  Listener<bool> listener(co_await asio::this_coro::executor);
  const auto opened = open_prompt(slot, listener, true);
  if (const auto* code = std::get_if<std::string_view>(&opened)) co_return Outcome::error(*code);
  const std::uint64_t id = std::get<std::uint64_t>(opened);
  // Sent after the slot is taken, so an answer carrying this id finds its request there.
  state.notifier().pair_request(id, *browser);

  const auto answer = co_await listener.wait(state.prompt_times().pair);
  // No answer, a refusal and a closed channel all count as not allowed; only a delivered true goes
  // on.
  const bool allowed = answer && *answer;
  // A timeout starts the hold just as a refusal does, so a further pair request during that time
  // is denied without a prompt.
  if (close_prompt(slot, id, !allowed, state.prompt_times().hold)) {
    state.notifier().pair_cancel(id);
  }
  if (!allowed) co_return Outcome::error("denied");

  // The desktop may have locked while the user looked at the prompt.
  if (const auto held = state.space_key(*user_id, "codes"); !held.key) {
    co_return Outcome::error(key_error_code(held.error));
  }
  auto made = state.create_pairing(origin, *user_id, *ext_pub, *browser);
  if (!made.pairing) {
    co_return Outcome::error(pairing_error_code(made.error));
  }
  const auto desktop = desktop_key_from_text(made.pairing->desktop_sk.text());
  // The signature covers the nonce of this request and both public keys, so the extension can
  // match the reply to its own challenge. A missing key and a failed signing both end as an empty
  // optional.
  const auto signature =
      desktop ? desktop_sign(*desktop, signed_message("paired", {nonce, made.pairing->id,
                                                                 made.desktop_pub, *ext_pub}))
              : std::nullopt;
  if (!signature) co_return Outcome::error("unsupported");
  co_return Outcome::ok({{"t", "paired"},
                         {"pairingId", made.pairing->id},
                         {"desktopPub", made.desktop_pub},
                         {"sig", *signature}});
}

// Has two routes: a pairing that matches the key and the current user is reused and skips the
// consent prompt and the hold, while every other request needs consent and gets a new pairing.
// Both wait for a grant, which is checked before its key is wrapped for the extension.
asio::awaitable<Outcome> handle_signin(ExtBridgeState& state, BridgeConnection& connection,
                                       const std::string& origin, const Json& request) {
  const auto taken = take_nonce(connection);
  if (!taken) co_return Outcome::error("bad_nonce");
  const std::string& nonce = *taken;
  const auto ext_pub = read_b64url_field(request, "extPub", kExtPubMaxBytes);
  const auto browser = read_text_field(request, "browser", 16);
  const auto eph_pub = read_b64url_field(request, "ephPub", kPointBytes);
  const auto sig = read_b64url_field(request, "sig", kSignatureBytes);
  if (!ext_pub || !browser || !eph_pub || !sig) co_return Outcome::error("bad_request");
  std::optional<std::string> pairing_id;
  // A missing or null pairingId means the extension has no pairing; one that is present but
  // malformed is an error and does not fall back to consent.
  if (const auto it = request.find("pairingId"); it != request.end() && !it->is_null()) {
    pairing_id = read_b64url_field(request, "pairingId", 32);
    if (!pairing_id) co_return Outcome::error("bad_request");
  }
  if (!is_browser(*browser) || !is_spki_text(*ext_pub)) co_return Outcome::error("bad_request");
  const auto enabled = state.enabled();
  if (enabled.status != kStatusOk || !enabled.value) co_return Outcome::error("disabled");
  const auto signin = state.signin_allowed();
  if (signin.status != kStatusOk || !signin.value) co_return Outcome::error("signin_disabled");
  // The "-" keeps the number of signed fields the same when no pairing id was sent.
  const std::string_view signed_id = pairing_id ? std::string_view(*pairing_id) : "-";
  if (!verify_ext_signature(
          *ext_pub,
          signed_message("signin", {nonce, origin, signed_id, *ext_pub, *browser, *eph_pub}),
          *sig)) {
    co_return Outcome::error("bad_signature");
  }
  const auto user = state.current_user();
  if (!user) co_return Outcome::error("locked");
  std::optional<Pairing> paired;
  if (pairing_id) {
    paired = state.find_pairing(*pairing_id, origin);
    // The signature was checked against the key in the request, so the stored pairing must hold
    // that same key and belong to the current user. A mismatch is not an error; it leads to the
    // consent route.
    if (paired && (paired->ext_pub != *ext_pub || paired->user_id != *user)) paired.reset();
  }
  const bool consent = !paired;

  auto& slot = state.signin_slot();
  Listener<SigninAnswer> listener(co_await asio::this_coro::executor);
  const auto opened = open_prompt(slot, listener, consent);
  if (const auto* code = std::get_if<std::string_view>(&opened)) co_return Outcome::error(*code);
  const std::uint64_t id = std::get<std::uint64_t>(opened);
  state.notifier().signin_request(id, *browser, *ext_pub, consent);

  const auto& times = state.prompt_times();
  auto answer = co_await listener.wait(consent ? times.signin_consent : times.signin_paired);
  const bool denied = answer && answer->kind == SigninAnswer::Kind::denied;
  // Only an explicit refusal of a consent prompt starts the hold. Unlike in handle_pair, a timeout
  // does not, and neither does a refusal on the paired route.
  if (close_prompt(slot, id, denied && consent, times.hold)) state.notifier().signin_cancel(id);
  if (denied) co_return Outcome::error("denied");
  if (!answer || answer->kind != SigninAnswer::Kind::grant || !answer->grant) {
    co_return Outcome::error("failed");
  }
  const SigninGrant& grant = *answer->grant;
  // The page made the grant at the service for this sign-in; when the extension does not get it,
  // the page is told the prompt ended, so that it revokes the grant.
  struct UnusedGrant {
    ExtBridgeState& state;
    std::uint64_t id;
    // Set only once the reply is signed, so each earlier return sends the cancel, even when
    // close_prompt found the request already answered.
    bool used = false;
    ~UnusedGrant() {
      if (!used) state.notifier().signin_cancel(id);
    }
  } unused{state, id};
  // decode_b64url only sets an upper limit, so the size is compared as well: the id must be
  // exactly 32 bytes, which is 43 characters of text.
  const auto grant_id = decode_b64url(grant.grant_id, 32);
  if (!grant_id || grant_id->size() != 32 || !valid_email(grant.email)) {
    co_return Outcome::error("failed");
  }
  if (grant.user_id != *user) co_return Outcome::error("user_mismatch");
  // Read again because the desktop may have locked or changed user during the wait; the grant must
  // fit the user from before the prompt and the one now.
  const auto now_user = state.current_user();
  if (!now_user) co_return Outcome::error("locked");
  if (*now_user != *user) co_return Outcome::error("user_mismatch");

  std::optional<DesktopKey> desktop;
  std::string id_text, desktop_pub;
  if (paired) {
    desktop = desktop_key_from_text(paired->desktop_sk.text());
    if (!desktop) co_return Outcome::error("unsupported");
    id_text = paired->id;
    desktop_pub = spki_b64url(desktop->pub);
  } else {
    // Created only after the grant has passed its checks, so a denied or failed sign-in leaves no
    // new pairing behind.
    auto made = state.create_pairing(origin, *user, *ext_pub, *browser);
    if (!made.pairing) {
      co_return Outcome::error(pairing_error_code(made.error));
    }
    desktop = desktop_key_from_text(made.pairing->desktop_sk.text());
    if (!desktop) co_return Outcome::error("unsupported");
    id_text = made.pairing->id;
    desktop_pub = std::move(made.desktop_pub);
  }
  // Until now ephPub was only checked as base64url text of limited length, so a failure to wrap is
  // reported as the request's fault.
  const auto wrapped =
      wrap_key(*desktop, nonce, id_text, "account", *eph_pub, grant.wrap_key.span());
  if (!wrapped) co_return Outcome::error("bad_request");
  state.touch_pairing(id_text);
  const auto signature =
      desktop_sign(*desktop, signed_message("signin-ok", {nonce, id_text, desktop_pub, *ext_pub,
                                                          grant.user_id, grant.email,
                                                          grant.grant_id}));
  if (!signature) co_return Outcome::error("unsupported");
  unused.used = true;
  co_return Outcome::ok({{"t", "signin"},
                         {"pairingId", id_text},
                         {"desktopPub", desktop_pub},
                         {"userId", grant.user_id},
                         {"email", grant.email},
                         {"grantId", grant.grant_id},
                         {"key", wrapped_key_json(*wrapped)},
                         {"sig", *signature}});
}

}  // namespace morvalen::bridge
