/* Loads one page in a WebKitGTK web view and prints every message the page posts to
 * window.webkit.messageHandlers.probe, one JSON text per line. Ends when the page posts a message whose text
 * holds "\"done\":true" (exit 0), or after the time-out (exit 2). Used to check the page's media code in the
 * engine that ships it. Usage: probe URL [TIMEOUT_SECONDS]
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static int exit_code = 2;

static void on_message(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
  (void)manager;
  (void)data;
  JSCValue *value = webkit_javascript_result_get_js_value(result);
  char *text = jsc_value_to_string(value);
  printf("%s\n", text);
  fflush(stdout);
  if (strstr(text, "\"done\":true") != NULL) {
    exit_code = 0;
    gtk_main_quit();
  }
  g_free(text);
}

static gboolean on_timeout(gpointer data) {
  (void)data;
  fprintf(stderr, "probe: timed out\n");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: probe URL [TIMEOUT_SECONDS]\n");
    return 64;
  }
  gtk_init(&argc, &argv);
  int timeout = argc > 2 ? atoi(argv[2]) : 60;

  WebKitUserContentManager *manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::probe", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(manager, "probe");

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  g_timeout_add_seconds((guint)timeout, on_timeout, NULL);
  gtk_main();
  return exit_code;
}
