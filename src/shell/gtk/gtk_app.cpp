/*
 * Runs the program's GTK and WebKitGTK side: it builds the application, opens windows that hold
 * one web view each, serves their pages from the context's assets and carries messages between
 * pages and the app's handlers. A page's call enters through WebWindow::on_message and its answer
 * goes back through a responder, which may reply after the call has returned. GtkApp::post_main
 * queues work for the main loop, and replies, events, set-up and exit requests go through it.
 * Windows are kept in windows_ by label and share one web context. The builder's build comes
 * first, then run, which stays in the loop until request_exit ends it and then ends the process.
 */
#include "shell/gtk/gtk_app.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/data_dir.hpp"
#include "context/asset_server.hpp"
#include "shell/gtk/shell_script.hpp"

namespace morvalen::shell {
namespace {

// The allow list in WebWindow's constructor spells this scheme out again, so the two must change
// together or the app's pages lose their injected script.
constexpr const char* kScheme = "morvalen";

// Null until build has made the app. Atomic because the instance thread reads it while the main
// thread sets it.
std::atomic<GtkApp*> g_primary{nullptr};

// Takes over the heap-allocated function behind data and frees it after the call, so a pointer may
// be passed here only once.
void run_fn(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
}

// Answers one request for the app's own scheme. user_data is the GtkApp given at registration, so
// the app must live as long as the web context can ask for pages.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* app = static_cast<const GtkApp*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(app->context().assets, path ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap because WebKit reads the stream after this function has returned.
  // The GBytes points straight into the vector and deletes it with its last reference, so nothing
  // is copied.
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Only HTML answers carry the policy: it is set on the document and governs what that document
  // may load.
  if (served->is_html) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", app->context().html_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  // WebKit keeps the references it needs, so the three made here are dropped at once.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// GLib returns null when the desktop has no Downloads folder configured; the fallback is then
// "Downloads" in the home folder.
std::filesystem::path downloads_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return downloads ? downloads : std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// The page's suggested name without any folder part; a name that is no file name
// ("", ".", "..") becomes "descarga".
std::string download_name(const gchar* suggested) {
  // filename() keeps what follows the last slash: "../../kit.pdf" becomes "kit.pdf", while "kit/"
  // becomes "" and takes the fallback name.
  std::string name = suggested ? std::filesystem::path(suggested).filename().string() : std::string();
  if (name.empty() || name == "." || name == "..") name = "descarga";
  return name;
}

// A page's file (an export, the recovery kit) goes where the user says in a save
// dialog that opens on the Downloads folder, or there when no dialog can be shown.
gboolean choose_download_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  const std::string name = download_name(suggested);
  const std::filesystem::path folder = downloads_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string destination;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Guardar archivo", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                  "_Cancelar", GTK_RESPONSE_CANCEL, "_Guardar",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  if (dialog) {
    // The dialog itself asks before replacing a file, which is why overwriting is allowed further
    // down.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    // gtk_dialog_run turns the main loop while it waits, so posted work and window events still
    // run before it returns.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
      if (uri) destination = uri;
      g_free(uri);
    }
    gtk_widget_destroy(dialog);
    // Still empty after a cancel, a closed dialog or a choice without a URI. TRUE tells WebKit
    // that the destination question has been dealt with.
    if (destination.empty()) {
      webkit_download_cancel(download);
      return TRUE;
    }
  } else {
    // Nobody confirms an overwrite here, so a file already there keeps its name.
    std::filesystem::path target = folder / name;
    const std::filesystem::path stem = target.stem(), extension = target.extension();
    // With "kit.pdf" and "kit (1).pdf" present, n = 1 moves on to "kit (1).pdf", n = 2 to "kit
    // (2).pdf", and the loop stops there because that name is free. The limit on n keeps the
    // search finite.
    for (int n = 1; std::filesystem::exists(target, ec) && n < 1000; ++n) {
      target = folder / (stem.string() + " (" + std::to_string(n) + ")" + extension.string());
    }
    // Both branches produce a file URI, not a path, so spaces and accents in the name arrive
    // percent-encoded.
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (uri) destination = uri;
    g_free(uri);
  }
  // WebKit would otherwise fail the download when the user has agreed in the dialog to replace an
  // existing file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, destination.c_str());
  return TRUE;
}

// nullptr when the web view's data folder cannot be made: no window can keep its
// pages' storage then.
WebKitWebContext* shared_web_context(GtkApp* app) {
  // Made once and then kept for the life of the process; later calls return it without looking at
  // their argument. A failure is not remembered, so the next call tries the folder again.
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  const auto folder = data_dir(app->context().identifier) / "webview";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return nullptr;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (folder / "data").c_str(), "base-cache-directory",
      (folder / "cache").c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps the scheme's content from counting as mixed content; CORS-enabled lets it take
  // part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme_request, app, nullptr);
  // The context announces each download before its destination is decided, so the handler
  // connected here is in place in time.
  g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) {
                     g_signal_connect(download, "decide-destination", G_CALLBACK(choose_download_destination),
                                      nullptr);
                   }),
                   nullptr);
  return context;
}

// Judges the address the view has at this moment, so callers check again for each message or
// event. A view with no address yet does not count as an app page.
bool shows_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && is_app_origin(uri);
}

// Both kinds of reply end here. The page receives one string of JSON text, not a script object,
// and has to parse it.
void reply_text(WebKitScriptMessageReply* reply, JSCContext* js, const Json& body) {
  JSCValue* value = jsc_value_new_string(js, page_text(body).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// A result of 5 reaches the page as {"ok":true,"value":5}.
void reply_ok(WebKitScriptMessageReply* reply, JSCContext* js, Json value) {
  reply_text(reply, js, Json{{"ok", true}, {"value", std::move(value)}});
}

// A failure is also an ordinary reply, with ok false and the text under "error"; the script call
// itself does not fail.
void reply_error(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& error) {
  reply_text(reply, js, Json{{"ok", false}, {"error", error}});
}

// Answers a page's command call; the reply object waits until then.
class ScriptReplyResponder final : public Responder {
 public:
  // Takes its own references to the reply and the script context, since the signal handler that
  // lent them returns before a command has to answer. Either deliver or the destructor gives them
  // back.
  ScriptReplyResponder(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* js)
      : app_(app), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  ~ScriptReplyResponder() override {
    // Unanswered replies must still be released on the main thread.
    if (reply_) {
      // Copied into locals because the posted function runs after this object is gone.
      auto* r = reply_;
      auto* j = js_;
      app_.post_main([r, j] {
        webkit_script_message_reply_unref(r);
        g_object_unref(j);
      });
    }
  }

 protected:
  // Hands the two references to a posted function, which answers and then releases them on the
  // main thread, whichever thread the command finished on.
  void deliver(bool ok, Json payload) override {
    auto* r = reply_;
    auto* j = js_;
    // Cleared so that the destructor, which treats a non-null reply as unanswered, does not
    // release it a second time.
    reply_ = nullptr;
    js_ = nullptr;
    app_.post_main([r, j, ok, payload = std::move(payload)]() mutable {
      // A string error is sent as it is; any other JSON value is sent as its JSON text.
      if (ok) reply_ok(r, j, std::move(payload));
      else reply_error(r, j, payload.is_string() ? payload.get<std::string>() : std::string(page_text(payload)));
      webkit_script_message_reply_unref(r);
      g_object_unref(j);
    });
  }

 private:
  GtkApp& app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

void send_desktop_notification(const std::string& title, const std::string& body) {
  // The desktop's notification service; without one the notice is dropped.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // Both lists stay empty. g_variant_new consumes the builders, so neither needs clearing
  // afterwards.
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Sent without a callback, so the main thread does not wait for the service and a failed call
  // goes unreported. The 0 replaces no earlier notice and the -1 leaves the display time to the
  // service.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Morvalen", 0u, "", title.c_str(), body.c_str(),
                                       &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

// With no GPU to render on (no DRM render node: a virtual display, a VM without 3D), WebKit's
// GPU painting runs on Mesa's software rasteriser, which keeps every texture, and Skia's cache of
// them, in ordinary memory; its CPU painting is the path made for that case. A GPU keeps GPU
// painting, and a choice made in the environment stands.
void prefer_cpu_painting_without_gpu() {
  // Any value counts as a choice, "0" included, since only the variable's presence is tested.
  if (g_getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
  std::error_code ec;
  // With an error code passed in, a missing /dev/dri gives an empty loop instead of an exception,
  // and CPU painting is chosen.
  for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const bool render_node = node.path().filename().string().starts_with("renderD");
    // The node must also be open to this user for reading and writing; a GPU that the process may
    // not use counts as none.
    if (render_node && access(node.path().c_str(), R_OK | W_OK) == 0) return;
  }
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace

// One top-level window and its web view. create_window makes it and windows_ holds it through a
// shared_ptr. The signal handlers receive a plain pointer to it, so the object must last as long
// as its widgets; the destructor takes those down itself.
class GtkApp::WebWindow final : public Window {
 public:
  WebWindow(GtkApp& app, const WindowOptions& o) : app_(app), label_(o.label) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Own reference, so window_ stays a valid pointer through gtk_widget_destroy until the
    // destructor lets it go.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
    if (o.min_width > 0 || o.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = o.min_width;
      geometry.min_height = o.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window_), o.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), o.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window_), o.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), o.skip_taskbar);
    if (o.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), TRUE);
    if (o.transparent) {
      // An RGBA visual lets a compositor show what lies under the window.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
        gtk_widget_set_visual(window_, rgba);
      }
      // Stops GTK from painting the theme's background, which would cover what the transparent
      // window should let through.
      gtk_widget_set_app_paintable(window_, TRUE);
    }

    // One content manager per web view, so a message names its window.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string dev_pattern = app.context().dev_server_url + "*";
    // Outside development the second entry is null and ends the list early, so only pages of the
    // app's scheme receive the script.
    const char* allow[] = {"morvalen://localhost/*", app.context().development ? dev_pattern.c_str() : nullptr,
                           nullptr};
    // The shell's script comes first in the joined text, so the window's own init script can use
    // what it defines.
    const std::string script = shell_script(label_) + o.init_script;
    // Runs before the page's own scripts, and in the top frame only; embedded frames do not get
    // it.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // The name must match the detail after "::" in the signal below, or messages from the page
    // never reach on_message.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "morvalen", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::morvalen",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<WebWindow*>(self)->on_message(message, reply);
                       return TRUE;
                     }),
                     this);
    // The context and the content manager can only be given while the view is being constructed.
    // create_window has already checked that the shared context exists, so it is not null here.
    web_view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_web_context(&app),
                                        "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(web_view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       return static_cast<WebWindow*>(self)->on_policy(d, type);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), web_view_);
    set_background(o.background);

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<WebWindow*>(self);
                       w->app_.window_event(w->label_, WindowEvent::close_requested);
                       return TRUE;  // the handlers decide; the shell never closes on its own
                     }),
                     this);
    // FALSE lets GTK carry on with its own focus handling after the app has been told.
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<WebWindow*>(self);
                       w->app_.window_event(w->label_, WindowEvent::focused);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<WebWindow*>(self);
                       w->app_.window_event(w->label_, WindowEvent::focus_lost);
                       return FALSE;
                     }),
                     this);

    const std::string path = o.path.empty() ? "/" : o.path;
    const std::string uri = app.context().development
                                ? app.context().dev_server_url + path.substr(1)
                                : std::string(kScheme) + "://localhost" + path;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view_), uri.c_str());
    // The view is shown apart from its window, so a window created hidden has its contents ready
    // when show() is called later.
    gtk_widget_show_all(web_view_);
    if (o.visible) {
      gtk_widget_show(window_);
      if (o.focused) gtk_window_present(GTK_WINDOW(window_));
    }
  }

  ~WebWindow() override {
    if (window_) {
      gtk_widget_destroy(window_);
      g_object_unref(window_);
    }
  }

  std::string label() const override { return label_; }
  bool show() override {
    gtk_widget_show(window_);
    return true;
  }
  bool hide() override {
    gtk_widget_hide(window_);
    return true;
  }
  // The server time needs a realized X11 window; before that there is no GdkWindow and the
  // current-time constant is used.
  bool set_focus() override {
    // A real server time, so the window manager does not treat it as focus stealing.
    GdkWindow* gw = gtk_widget_get_window(window_);
    const guint32 time = (gw && GDK_IS_X11_WINDOW(gw)) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
    return true;
  }
  bool unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return true;
  }
  bool is_visible() const override { return gtk_widget_get_visible(window_); }
  bool is_focused() const override { return gtk_window_is_active(GTK_WINDOW(window_)); }
  // Only hides: the page goes on living and the label stays taken. destroy() is what gives both
  // up.
  bool close() override {
    gtk_widget_hide(window_);
    return true;
  }
  // Takes device pixels, while GTK moves windows in scaled units: at scale 2, (300, 150) becomes
  // (150, 75). The division drops any remainder, so 301 also becomes 150.
  bool set_position(int x, int y) override {
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    gtk_window_move(GTK_WINDOW(window_), x / scale, y / scale);
    return true;
  }
  bool set_inner_size(int width, int height) override {
    // A window the user cannot resize takes the size its contents ask for (at least 200 × 200
    // when they ask for nothing), so ask for exactly this size.
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(window_, width, height);
    // The size is in GTK's own units and is not divided by the scale, unlike the coordinates in
    // set_position.
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    return true;
  }
  bool set_background(std::array<std::uint8_t, 4> rgba) override {
    // Bytes become fractions of one: 255 gives 1.0 and 0 gives 0.0. An alpha of 0 leaves the
    // view's background fully transparent.
    const GdkRGBA colour{rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
    webkit_web_view_set_background_color(web_view(), &colour);
    return true;
  }
  std::optional<bool> dark_theme() const override {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return std::nullopt;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    // Any one sign is enough: the preference flag, a name such as "Adwaita-dark", or one
    // containing ":dark".
    const bool dark = prefer_dark || (theme && g_str_has_suffix(theme, "-dark")) ||
                      (theme && g_strrstr(theme, ":dark") != nullptr);
    g_free(theme);
    return dark;
  }
  bool focus_web_view() override {
    gtk_widget_grab_focus(web_view_);
    return true;
  }
  double scale_factor() const override { return std::max(1, gtk_widget_get_scale_factor(window_)); }
  std::optional<std::pair<int, int>> outer_position() const override {
    // The web view's corner: the page's coordinates start there.
    GdkWindow* gw = gtk_widget_get_window(web_view_);
    // The view has no GdkWindow until it is realized, so its position is unknown before then.
    if (gw == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gw, &x, &y);
    const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
    // Back to device pixels: (150, 75) at scale 2 gives (300, 150). Under a title bar this is not
    // the point given to set_position, which places the whole frame.
    return std::make_pair(x * scale, y * scale);
  }
  bool destroy() override {
    gtk_widget_hide(window_);
    // The widget itself goes on the next turn of the loop: a page's own command may
    // be what destroys its window, and WebKit is still inside that call.
    auto self = app_.window(label_);
    const std::string label = label_;
    // The map entry goes now, so window() stops finding the label and it can be used again. The
    // local self keeps this object alive while the method finishes.
    app_.window_destroyed(label);
    // The function is empty on purpose: it carries a reference to the loop, and dropping it there
    // runs the destructor unless someone else still holds the window.
    app_.post_main([self] {});
    return true;
  }

  WebKitWebView* web_view() { return WEBKIT_WEB_VIEW(web_view_); }

  // Sorts a page's message by its "op" field. Each branch replies before returning except
  // "invoke", where the responder replies when the command is done.
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(message);
    // A page from anywhere but the app origin may call nothing.
    if (!shows_app_page(web_view())) {
      return reply_error(reply, js, "calls are not allowed from this origin");
    }
    // A message that is not a string is never converted. It leaves msg null, as a failed parse
    // does, and the object check below rejects both.
    gchar* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    auto parsed = text ? parse_wiping_json<Json>(text) : std::nullopt;
    Json msg = parsed ? std::move(*parsed) : Json();
    if (text) secure_wipe(text, std::strlen(text));  // the message may carry keys in base64
    g_free(text);
    if (!msg.is_object() || !msg.contains("op") || !msg["op"].is_string()) {
      return reply_error(reply, js, "malformed shell message");
    }
    const std::string op = msg["op"];
    if (op == "invoke") {
      if (!msg.contains("cmd") || !msg["cmd"].is_string()) return reply_error(reply, js, "malformed shell message");
      // Missing args become an empty object. The label tells the command which window called, and
      // it comes from this object, not from the message, so a page cannot name another window.
      Invocation inv{msg["cmd"], msg.contains("args") ? msg["args"] : Json::object(), label_,
                     std::make_shared<ScriptReplyResponder>(app_, reply, js)};
      app_.enter(std::move(inv));
      return;
    }
    if (op == "emit") {
      const bool well_formed = msg.contains("target") && msg["target"].is_string() && msg.contains("event") &&
                               msg["event"].is_string();
      if (!well_formed) return reply_error(reply, js, "malformed shell message");
      // Two separate checks: whether this window may send events at all, then whether it may send
      // this event to this target.
      if (!app_.context().allows_events(label_) ||
          !page_event_allowed(label_, msg["target"].get<std::string>(), msg["event"].get<std::string>())) {
        return reply_error(reply, js, "event not allowed for window " + label_);
      }
      app_.emit(msg["target"].get<std::string>(), msg["event"].get<std::string>(),
                msg.contains("payload") ? msg["payload"] : Json());
      // Confirms only that the event was accepted. emit queues it, and the target may be gone by
      // the time it runs.
      return reply_ok(reply, js, nullptr);
    }
    if (op == "notify.granted" || op == "notify.request" || op == "notify.send") {
      if (!app_.context().allows_notifications(label_)) {
        return reply_error(reply, js, "notifications are not allowed for window " + label_);
      }
      // Past the check above the answers are fixed, true for the query and "granted" for the
      // request; the user is not asked.
      if (op == "notify.granted") return reply_ok(reply, js, true);
      if (op == "notify.request") return reply_ok(reply, js, "granted");
      // A field that is missing or not a string reads as "", so a notice without a title or body
      // is still sent.
      const auto field = [&](const char* key) {
        return msg.contains(key) && msg[key].is_string() ? msg[key].get<std::string>() : std::string();
      };
      send_desktop_notification(field("title"), field("body"));
      return reply_ok(reply, js, nullptr);
    }
    reply_error(reply, js, "unknown shell operation");
  }

  // Decides where a page may go. TRUE means the decision has been made here; FALSE leaves it to
  // WebKit's default.
  gboolean on_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Only these two types carry a navigation decision, which the cast below relies on; a response
    // decision leaves here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // A page never opens a window by itself. The address goes to refused() instead, whatever it
      // is.
      webkit_policy_decision_ignore(decision);
      app_.refused(target);
      return TRUE;
    }
    // The page saves files through blob: downloads of its own origin.
    if (target.starts_with("blob:") && is_app_origin(std::string_view(target).substr(5))) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    if (app_.navigation_allowed(target)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
      app_.refused(target);
    }
    return TRUE;
  }

 private:
  GtkApp& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  // Belongs to window_ as its child and has no reference of its own here, so it is valid only
  // until window_ is destroyed.
  GtkWidget* web_view_ = nullptr;
};

GtkAppBuilder::GtkAppBuilder(std::span<const std::string> args) : args_(args.begin(), args.end()) {}

// Returns nullptr with error set when the display cannot be opened. A second running copy does not
// return at all: it exits inside. The builder's states are moved into the app, so call this once
// per builder.
std::unique_ptr<GtkApp> GtkAppBuilder::build(AppContext context, std::string& error) {
  // Early, before WebKit starts its processes, which inherit the environment.
  prefer_cpu_painting_without_gpu();
  // The single-instance check comes before anything else of the application.
  const auto data = data_dir(context.identifier);
  const auto runtime = platform::runtime_folder(data);
  std::unique_ptr<GtkApp> app;
  std::unique_ptr<platform::SingleInstance> single;
  // Without a runtime folder there is no place for the socket, so the program starts without the
  // single-instance check.
  if (runtime) {
    single = platform::acquire_single_instance(
        *runtime / (context.identifier + ".instance.sock"), [cb = handlers_.on_second_instance] {
          // Runs on the instance thread; a launch before the app exists is dropped.
          if (GtkApp* a = g_primary.load()) {
            // Hands the launch over to the main thread. The handler is captured by value, so it
            // does not depend on the builder still being there.
            a->post_main([a, cb] {
              if (cb) cb(*a);
            });
          }
        });
    // Ends this copy before GTK starts or an app object exists.
    if (single->role() == platform::SingleInstance::Role::secondary) std::exit(0);
  }
  // The windows run on X11, XWayland in a Wayland session: focus, placement and the clipboard
  // behave there as the program needs.
  gdk_set_allowed_backends("x11");
  // The backend must be chosen before this call, which opens the display. It returns FALSE on
  // failure where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open the display";
    return nullptr;
  }
  app = std::make_unique<GtkApp>(std::move(context), handlers_, std::move(states_));
  // From here on a second launch can reach the app through the callback above.
  g_primary.store(app.get());
  const auto& png = app->context().default_icon_png;
  if (!png.empty()) {
    // The stream reads the icon's bytes in place and does not free them; they stay in the app's
    // context, which outlives it.
    GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    // An icon that cannot be decoded is skipped, and start-up goes on without a default icon.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
    g_object_unref(in);
  }
  // The app takes the instance object over, so the claim lasts beyond this function.
  if (single) app->set_single_instance(std::move(single));
  return app;
}

GtkApp::GtkApp(AppContext context, AppHandlers handlers, std::unique_ptr<StateRegistry> states)
    : context_(std::move(context)),
      handlers_(std::move(handlers)),
      states_(std::move(states)),
      runtime_(std::make_unique<Runtime>()) {}

GtkApp::~GtkApp() = default;

// The set-up handler returns an error text, and an empty one means success. A failure ends the
// process with status 101, without running destructors or the exit handler.
void GtkApp::start() {
  if (!handlers_.setup) return;
  const std::string error = handlers_.setup(*this);
  if (!error.empty()) {
    std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
    std::_Exit(101);
  }
}

// Turns the main loop until done() holds or the time is up. done() is tested before the clock, so
// a condition that already holds succeeds even with a timeout of 0.
bool GtkApp::iterate_until(const std::function<bool()>& done, int timeout_ms) {
  // The monotonic clock counts microseconds: 250 ms adds 250000. Changes to the system time do not
  // affect it.
  const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) return false;
    // The iteration does not block, so a sleep of 1 ms when nothing was ready keeps the wait from
    // using a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Calls done with nullopt straight away for an unknown label; otherwise the result arrives later
// from the loop. A script failure also comes as text, starting with "error: ".
void GtkApp::evaluate(std::string_view label, const std::string& script,
                      std::function<void(std::optional<std::string>)> done) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return done(std::nullopt);
  // Kept on the heap until WebKit finishes; the callback below takes it over and frees it.
  auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
  // The script is a function body; a returned promise is awaited.
  webkit_web_view_call_async_javascript_function(
      it->second->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<std::string>)>> fn(
            static_cast<std::function<void(std::optional<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          (*fn)(std::string("error: ") + (error ? error->message : "unknown"));
          if (error) g_error_free(error);
          return;
        }
        // Converted as String(value) would be: an object gives "[object Object]", so a script that
        // wants structure back should return JSON text.
        gchar* text = jsc_value_to_string(value);
        (*fn)(std::string(text ? text : ""));
        g_free(text);
        g_object_unref(value);
      },
      cb);
}

// Relative links in the html resolve against base_uri. An unknown label is ignored.
void GtkApp::load_html(std::string_view label, const std::string& html, const std::string& base_uri) {
  const auto it = windows_.find(label);
  if (it != windows_.end()) webkit_web_view_load_html(it->second->web_view(), html.c_str(), base_uri.c_str());
}

Clipboard& GtkApp::clipboard() {
  if (!clipboard_) clipboard_ = gtk::make_clipboard();
  return *clipboard_;
}

// The shortcut service is made on the first registration and kept. Its handler holds a plain
// pointer to this app.
bool GtkApp::register_hotkey(const Hotkey& hotkey) {
  if (!hotkeys_) {
    hotkeys_ = gtk::make_hotkeys(
        [this](std::uint32_t id, bool pressed) {
          if (handlers_.on_global_shortcut) handlers_.on_global_shortcut(*this, id, pressed);
        },
        context_.identifier);
  }
  return hotkeys_->grab(hotkey);
}

// False when nothing was ever registered; asking does not start the shortcut service.
bool GtkApp::unregister_hotkey(const Hotkey& hotkey) { return hotkeys_ && hotkeys_->release(hotkey); }

HotkeyStatus GtkApp::hotkey_status(const Hotkey& hotkey) {
  return hotkeys_ ? hotkeys_->status(hotkey) : HotkeyStatus{};
}

// A second call replaces the earlier tray, with the new one built before the old one goes. The
// tray is kept even when ok() is false.
bool GtkApp::create_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items) {
  tray_ = gtk::make_tray(gtk::TraySpec{
      id, tooltip, items, context_.default_icon_png,
      [this](const std::string& item) {
        if (handlers_.on_tray_menu) handlers_.on_tray_menu(*this, item);
      },
      [this](TrayIconEvent e) {
        if (handlers_.on_tray_icon) handlers_.on_tray_icon(*this, e);
      }});
  return tray_->ok();
}

std::optional<Monitor> GtkApp::monitor_at_cursor() { return gtk::monitor_at_cursor(); }
std::optional<Monitor> GtkApp::primary_monitor() { return gtk::primary_monitor(); }

// An opener that has been set takes over completely: its result is returned and the desktop's
// handler is not tried.
bool GtkApp::open_url(const std::string& url) {
  if (opener_) return opener_(url);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

// Does not return: it ends the process itself once the loop is over.
void GtkApp::run() {
  // A logout (SIGHUP), the run command or Ctrl+C (SIGINT) and a shutdown (SIGTERM) end the
  // program the way its tray's "Salir" does: the state locked, volatile secrets wiped and a
  // ready update installed. Handled on this thread, from the loop, once set-up has run.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib runs this callback from the main loop, not inside the signal handler, so it may do
    // ordinary work. The source stays in place, so a repeated signal is also caught, and
    // request_exit then ignores it.
    g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  // Queued, so set-up runs inside the loop and may already use what needs it turning.
  post_main([this] { start(); });
  gtk_main();
  if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::exit);
  // _Exit flushes no stdio buffers and runs no destructors, so output is flushed here and final
  // work belongs in the exit handlers.
  std::fflush(nullptr);
  std::_Exit(exit_status_);
}

// Copies its text because the work runs later. The window is looked up then, not now, so an event
// for a window destroyed in between is dropped.
void GtkApp::emit(std::string_view label, std::string_view event, Json payload) {
  post_main([this, label = std::string(label), event = std::string(event), payload = std::move(payload)] {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Native events are for the app's own pages only: a page from elsewhere could
    // define the dispatch function itself.
    if (!shows_app_page(it->second->web_view())) return;
    // Delivered to the page's listener table; an event nobody listens to is dropped there.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    // Name and payload travel as script arguments, not pasted into the source, so quotes or line
    // breaks in them cannot change the script.
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(page_text(payload).c_str()));
    webkit_web_view_call_async_javascript_function(
        it->second->web_view(),
        "if (window.__MORVALEN_SHELL_DISPATCH__) window.__MORVALEN_SHELL_DISPATCH__(name, JSON.parse(payload));",
        -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Null for an unknown label. The caller shares ownership, so a window it holds outlives destroy()
// as an object.
std::shared_ptr<Window> GtkApp::window(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> GtkApp::create_window(const WindowOptions& options) {
  // A label names one window at a time. Asking for the context here also creates it on first use,
  // so the constructor can count on it.
  if (windows_.count(options.label) != 0 || shared_web_context(this) == nullptr) return nullptr;
  auto w = std::make_shared<WebWindow>(*this, options);
  // Entered only after construction, so window() does not find it while its constructor runs.
  windows_.emplace(options.label, w);
  return w;
}

// May be called from any thread, as GLib's source functions allow. The default priority puts
// posted work ahead of GTK's redraws, and items of the same priority run in the order they were
// queued.
void GtkApp::post_main(std::function<void()> fn) {
  // Always queued, even on the main thread, so posted work never runs re-entrantly.
  g_idle_add_full(G_PRIORITY_DEFAULT,
                  [](gpointer data) -> gboolean {
                    // run_fn frees the function, so the source must be removed after one run;
                    // keeping it would use freed memory.
                    run_fn(data);
                    return G_SOURCE_REMOVE;
                  },
                  new std::function<void()>(std::move(fn)), nullptr);
}

void GtkApp::request_exit(int status) {
  post_main([this, status] {
    // The first request wins: a later one changes neither the status nor calls the handler again.
    if (exiting_) return;
    exiting_ = true;
    exit_status_ = status;
    if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::exit_requested);
    gtk_main_quit();
  });
}

// Leaves at once from the calling thread: unlike request_exit, it runs no exit handlers and does
// not wait for the loop.
void GtkApp::exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void GtkApp::window_event(const std::string& label, WindowEvent event) {
  if (handlers_.on_window_event) handlers_.on_window_event(*this, label, event);
}

// Drops only the map's reference. The caller must hold its own, as destroy() does, or the window
// could be freed in the middle of its method.
void GtkApp::window_destroyed(const std::string& label) { windows_.erase(label); }

}  // namespace morvalen::shell
