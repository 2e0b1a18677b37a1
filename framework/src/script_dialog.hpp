#pragma once
// The page's alert(), confirm() and prompt() as the application's own modal dialog: the product's name as its
// title and French buttons, instead of the engine's dialog titled after the page's address.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace framework::detail {

enum class ScriptDialogKind { Alert, Confirm, Prompt };

// The dialog, built but not shown: the message, an entry holding `default_text` for a prompt, the buttons
// "Annuler" (GTK_RESPONSE_CANCEL, not for an alert) and "OK" (GTK_RESPONSE_OK). The default (focused, answered
// by Return) is "Annuler" for a confirmation, "OK" for an alert; a prompt's entry holds the focus and Return
// there is "OK".
GtkWidget* build_script_dialog(GtkWindow* parent, const std::string& title, ScriptDialogKind kind,
                               const std::string& message, const std::string& default_text);

struct ScriptDialogAnswer {
  bool confirmed = false;
  std::optional<std::string> text;  // a prompt's entry when confirmed
};

// What a response of a dialog from build_script_dialog gives the page: "OK" confirms (with the prompt's text);
// "Annuler", Escape and closing the dialog do not.
ScriptDialogAnswer script_dialog_answer(GtkWidget* dialog, int response);

// Shows the dialog for the web view's script dialog, modal over `parent`, and answers the page when the member
// responds (the page waits meanwhile). Before-unload confirmations are not handled here.
void show_script_dialog(GtkWindow* parent, const std::string& title, WebKitScriptDialog* script_dialog);

}  // namespace framework::detail
