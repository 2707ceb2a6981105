/* Runs a benchmark page in WebKitGTK's JavaScriptCore and prints what it reports. The page is
 * one HTML file with its script inline, loaded at an http origin so IndexedDB is the real,
 * on-disk one of a website data folder; the page calls
 * window.webkit.messageHandlers.bench.postMessage(text) for each line and "done" or
 * "fail: ..." at the end. A page may also ask for a native baseline run between its own rounds,
 * so that both sides run under the same machine conditions:
 *   await window.webkit.messageHandlers.native.postMessage("crypto_native open 8000 256")
 * runs that program of NATIVE_DIR (a bare name, no path) and resolves to its standard output.
 *   host PAGE.html DATA_DIR [TIMEOUT_S [NATIVE_DIR]]
 * Exits 0 when the page said "done", 1 when it failed, 3 on timeout. Needs a display. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static int status = 3;

static void on_message(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer data) {
  (void)m;
  (void)data;
  JSCValue *v = webkit_javascript_result_get_js_value(r);
  gchar *text = jsc_value_to_string(v);
  if (strcmp(text, "done") == 0) {
    status = 0;
    gtk_main_quit();
  } else if (strncmp(text, "fail", 4) == 0) {
    fprintf(stderr, "%s\n", text);
    status = 1;
    gtk_main_quit();
  } else {
    printf("%s\n", text);
    fflush(stdout);
  }
  g_free(text);
}

static const char *native_dir;

static gboolean on_native(WebKitUserContentManager *m, JSCValue *v, WebKitScriptMessageReply *reply, gpointer data) {
  (void)m;
  (void)data;
  gchar *line = jsc_value_to_string(v);
  gchar **argv = NULL, *out = NULL, *program = NULL;
  gint wait = 1;
  if (native_dir && g_shell_parse_argv(line, NULL, &argv, NULL) && !strchr(argv[0], '/')) {
    program = g_build_filename(native_dir, argv[0], NULL);
    g_free(argv[0]);
    argv[0] = program;
    if (!g_spawn_sync(NULL, argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, NULL, &wait, NULL)) wait = 1;
  }
  JSCContext *context = jsc_value_get_context(v);
  JSCValue *answer = wait == 0 && out ? jsc_value_new_string(context, out) : jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_strfreev(argv);
  g_free(out);
  g_free(line);
  return TRUE;
}

static gboolean on_timeout(gpointer data) {
  (void)data;
  fprintf(stderr, "timed out\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  gtk_init(&argc, &argv);
  gchar *html = NULL;
  if (!g_file_get_contents(argv[1], &html, NULL, NULL)) return 2;
  WebKitWebsiteDataManager *data = webkit_website_data_manager_new("base-data-directory", argv[2], "base-cache-directory", argv[2], NULL);
  WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  native_dir = argc > 4 ? argv[4] : NULL;
  g_signal_connect(content, "script-message-with-reply-received::native", G_CALLBACK(on_native), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "native", NULL);
  GtkWidget *view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL);
  WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "http://bench.localhost/");
  g_timeout_add_seconds(argc > 3 ? (guint)atoi(argv[3]) : 900, on_timeout, NULL);
  gtk_main();
  g_free(html);
  return status;
}
