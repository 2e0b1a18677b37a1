// Baseline of the start-up and memory benchmark: the smallest WebKitGTK application of the same shape as
// QuillBarrow (a 1280x800 GTK window holding one web view, a script message handler with reply) loading a
// trivial page that posts one message to the native side at once. The message is written to standard error
// as "qb-call <CLOCK_MONOTONIC microseconds> ready", the line the application writes under QB_TEST_TRACE_CALLS=1.
// Runs until SIGTERM or SIGINT.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>baseline</title></head>"
    "<body><p>baseline</p><script>"
    "window.webkit.messageHandlers.bench.postMessage('ready');"
    "</script></body></html>";

static gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)content;
  (void)data;
  char* text = jsc_value_to_string(value);
  fprintf(stderr, "qb-call %lld %s\n", (long long)g_get_monotonic_time(), text ? text : "");
  fflush(stderr);
  g_free(text);
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

static gboolean on_signal(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "minimal_webview: cannot open the display\n");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), loop);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);

  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
