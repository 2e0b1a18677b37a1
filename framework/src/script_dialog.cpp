/*
 * Turns a WebKit script dialog into a GTK message dialog and carries the member's choice back to
 * the page. show_script_dialog builds the widget, puts a reference to the engine's dialog in a
 * heap-allocated Pending and leaves the rest to two signal handlers. "response" answers and
 * destroys the widget; "destroy" answers if nothing has yet, then frees the Pending. Both go
 * through finish(), which acts only once.
 */
#include "script_dialog.hpp"

namespace framework::detail {

namespace {

constexpr const char* kEntryKey = "qb-prompt-entry";

struct Pending {
  WebKitScriptDialog* script_dialog;  // our reference, until answered
};

// Any type other than confirm and prompt counts as an Alert, for which finish() closes the dialog
// without setting an answer.
ScriptDialogKind kind_of(WebKitScriptDialog* dialog) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: return ScriptDialogKind::Confirm;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: return ScriptDialogKind::Prompt;
    default: return ScriptDialogKind::Alert;
  }
}

// Answers the page (at most once) and lets go of the engine's dialog.
void finish(Pending* pending, const ScriptDialogAnswer& answer) {
  WebKitScriptDialog* d = pending->script_dialog;
  if (!d) return;
  // Cleared before the engine is called: after a response the "destroy" handler comes here a
  // second time and must stop at the check above.
  pending->script_dialog = nullptr;
  switch (kind_of(d)) {
    case ScriptDialogKind::Confirm: webkit_script_dialog_confirm_set_confirmed(d, answer.confirmed); break;
    case ScriptDialogKind::Prompt:
      // A prompt left unconfirmed keeps no text: the page reads null.
      if (answer.confirmed) webkit_script_dialog_prompt_set_text(d, answer.text.value_or("").c_str());
      break;
    case ScriptDialogKind::Alert: break;
  }
  // The dialog is answered asynchronously, so the page stays blocked until this close. The answer
  // has to be set before it, and our reference may go only after it.
  webkit_script_dialog_close(d);
  webkit_script_dialog_unref(d);
}

}  // namespace

GtkWidget* build_script_dialog(GtkWindow* parent, const std::string& title, ScriptDialogKind kind,
                               const std::string& message, const std::string& default_text) {
  // GTK reads this argument as a printf format, so the message goes through "%s"; a page text
  // holding "%d" would otherwise be taken as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_role(GTK_WINDOW(dialog), "script-dialog");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  GtkWidget* cancel = kind == ScriptDialogKind::Alert
                         ? nullptr
                         : gtk_dialog_add_button(GTK_DIALOG(dialog), "Annuler", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  // The page asks before something it cannot undo (deleting sounds, deactivating an account, restoring a
  // backup): Return on a confirmation answers "Annuler", which holds the focus. A prompt's Return confirms the
  // text typed in its entry; an alert has only "OK".
  if (kind == ScriptDialogKind::Confirm) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_widget_grab_focus(cancel);
  } else {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  if (kind == ScriptDialogKind::Prompt) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), default_text.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), entry);
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
    // Stored without a destroy function, as the entry belongs to the dialog's widget tree. Alerts
    // and confirmations never set this key, so script_dialog_answer finds null there and leaves
    // the text unset.
    g_object_set_data(G_OBJECT(dialog), kEntryKey, entry);
  }
  return dialog;
}

ScriptDialogAnswer script_dialog_answer(GtkWidget* dialog, int response) {
  ScriptDialogAnswer answer;
  // Closing the window or pressing Escape arrives as GTK_RESPONSE_DELETE_EVENT, which is not
  // GTK_RESPONSE_OK and so does not confirm.
  answer.confirmed = response == GTK_RESPONSE_OK;
  if (answer.confirmed)
    if (auto* entry = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(dialog), kEntryKey)))
      answer.text = gtk_entry_get_text(GTK_ENTRY(entry));
  return answer;
}

void show_script_dialog(GtkWindow* parent, const std::string& title, WebKitScriptDialog* script_dialog) {
  const char* default_text = kind_of(script_dialog) == ScriptDialogKind::Prompt
                                 ? webkit_script_dialog_prompt_get_default_text(script_dialog)
                                 : nullptr;
  GtkWidget* dialog = build_script_dialog(parent, title, kind_of(script_dialog),
                                          webkit_script_dialog_get_message(script_dialog),
                                          default_text ? default_text : "");
  auto* pending = new Pending{webkit_script_dialog_ref(script_dialog)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     // The entry's text is read while the widget still exists. The destroy that
                     // follows emits "destroy" at once, and its handler deletes `pending`, so
                     // nothing here may touch it afterwards.
                     finish(static_cast<Pending*>(data), script_dialog_answer(GTK_WIDGET(d), response));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  // Destroyed without a response (its window went away): the page gets the cancelled answer.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     finish(p, ScriptDialogAnswer{});
                     delete p;
                   }),
                   pending);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace framework::detail
