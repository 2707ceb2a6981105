#include "shell/gtk/gtk_app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "context/asset_server.hpp"

namespace morvalen::shell {
namespace {

constexpr const char* kScheme = "morvalen";

std::atomic<GtkApp*> g_primary{nullptr};

std::filesystem::path data_folder(const AppContext& ctx) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / ctx.identifier;
}

void run_fn(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
}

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
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebContext* shared_web_context(GtkApp* app) {
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  const auto folder = data_folder(app->context()) / "webview";
  std::filesystem::create_directories(folder);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (folder / "data").c_str(), "base-cache-directory",
      (folder / "cache").c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme_request, app, nullptr);
  return context;
}

}  // namespace

class GtkApp::WebWindow final : public Window {
 public:
  WebWindow(GtkApp& app, const WindowOptions& o) : app_(app), label_(o.label) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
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

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    web_view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared_web_context(&app),
                                        "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window_), web_view_);

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<WebWindow*>(self);
                       w->app_.window_event(w->label_, WindowEvent::close_requested);
                       return TRUE;  // the handlers decide; the shell never closes on its own
                     }),
                     this);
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

    const std::string uri = std::string(kScheme) + "://localhost" + (o.path.empty() ? "/" : o.path);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web_view_), uri.c_str());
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
  bool set_focus() override {
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    return true;
  }
  bool unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return true;
  }
  bool is_visible() const override { return gtk_widget_get_visible(window_); }
  bool is_focused() const override { return gtk_window_is_active(GTK_WINDOW(window_)); }
  bool close() override {
    gtk_widget_hide(window_);
    return true;
  }

  WebKitWebView* web_view() { return WEBKIT_WEB_VIEW(web_view_); }

 private:
  GtkApp& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* web_view_ = nullptr;
};

GtkAppBuilder::GtkAppBuilder(std::span<const std::string> args) : args_(args.begin(), args.end()) {}

std::unique_ptr<GtkApp> GtkAppBuilder::build(AppContext context, std::string& error) {
  // The single-instance check comes before anything else of the application.
  const auto data = data_folder(context);
  const auto runtime = platform::runtime_folder(data);
  std::unique_ptr<GtkApp> app;
  std::unique_ptr<platform::SingleInstance> single;
  if (runtime) {
    single = platform::acquire_single_instance(
        *runtime / (context.identifier + ".instance.sock"), [cb = handlers_.on_second_instance] {
          // Runs on the instance thread; a launch before the app exists is dropped.
          if (GtkApp* a = g_primary.load()) {
            a->post_main([a, cb] {
              if (cb) cb(*a);
            });
          }
        });
    if (single->role() == platform::SingleInstance::Role::secondary) std::exit(0);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open the display";
    return nullptr;
  }
  app = std::make_unique<GtkApp>(std::move(context), handlers_, std::move(states_));
  g_primary.store(app.get());
  if (single) app->set_single_instance(std::move(single));
  return app;
}

GtkApp::GtkApp(AppContext context, AppHandlers handlers, std::unique_ptr<StateRegistry> states)
    : context_(std::move(context)),
      handlers_(std::move(handlers)),
      states_(std::move(states)),
      runtime_(std::make_unique<Runtime>()) {}

GtkApp::~GtkApp() = default;

void GtkApp::run() {
  post_main([this] {
    if (!handlers_.setup) return;
    const std::string error = handlers_.setup(*this);
    if (!error.empty()) {
      std::fprintf(stderr, "Failed to setup app: %s\n", error.c_str());
      std::_Exit(101);
    }
  });
  gtk_main();
  if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::exit);
  std::fflush(nullptr);
  std::_Exit(exit_status_);
}

void GtkApp::emit(std::string_view label, std::string_view event, Json payload) {
  post_main([this, label = std::string(label), event = std::string(event), payload = std::move(payload)] {
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Delivered to the page's listener table; an event nobody listens to is dropped there.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.dump().c_str()));
    webkit_web_view_call_async_javascript_function(
        it->second->web_view(),
        "if (window.__MORVALEN_SHELL_DISPATCH__) window.__MORVALEN_SHELL_DISPATCH__(name, JSON.parse(payload));",
        -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> GtkApp::create_window(const WindowOptions& options) {
  if (windows_.count(options.label) != 0) return nullptr;
  auto w = std::make_shared<WebWindow>(*this, options);
  windows_.emplace(options.label, w);
  return w;
}

void GtkApp::post_main(std::function<void()> fn) {
  // Always queued, even on the main thread, so posted work never runs re-entrantly.
  g_idle_add_full(G_PRIORITY_DEFAULT,
                  [](gpointer data) -> gboolean {
                    run_fn(data);
                    return G_SOURCE_REMOVE;
                  },
                  new std::function<void()>(std::move(fn)), nullptr);
}

void GtkApp::request_exit(int status) {
  post_main([this, status] {
    if (exiting_) return;
    exiting_ = true;
    exit_status_ = status;
    if (handlers_.on_run_event) handlers_.on_run_event(*this, RunEvent::exit_requested);
    gtk_main_quit();
  });
}

void GtkApp::exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void GtkApp::window_event(const std::string& label, WindowEvent event) {
  if (handlers_.on_window_event) handlers_.on_window_event(*this, label, event);
}

void GtkApp::window_destroyed(const std::string& label) { windows_.erase(label); }

}  // namespace morvalen::shell
