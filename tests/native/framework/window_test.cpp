// The window's own widgets under the test environment's display: the script dialogs shown for the page's
// alert/confirm/prompt, and the colours the window starts with.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "script_dialog.hpp"
#include "window_look.hpp"

using framework::detail::ScriptDialogKind;

namespace {

// The labels of the dialog's Annuler and OK responses, in that order ("" for a missing one).
std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> labels;
  // The fixed order, cancel before OK, is what the expected lists are compared against. A response
  // without a button adds nothing, so an alert yields {"OK"} alone.
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK})
    if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
      labels.emplace_back(gtk_button_get_label(GTK_BUTTON(b)));
  return labels;
}

// Depth-first search that returns the first entry met, or null when the tree has none. The pointer
// is borrowed: the entry still belongs to its dialog and goes away with it.
GtkWidget* find_entry(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = find_entry(GTK_WIDGET(l->data));
  // The list is the caller's to free, but the widgets in it are not, so only the links are
  // released.
  g_list_free(children);
  return found;
}

}  // namespace

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtk_init_check reports a missing display, where gtk_init would end the process. A skip here
    // keeps the test body from running.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run inside scripts/test-env)";
    parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  }
  void TearDown() override {
    // TearDown runs even after a skipped SetUp, when no window was made and parent is still null.
    if (parent) gtk_widget_destroy(parent);
  }
  GtkWidget* parent = nullptr;
};

TEST_F(Window, ScriptDialogsAreTitledAfterTheProductWithFrenchButtons) {
  struct Case {
    ScriptDialogKind kind;
    std::vector<std::string> buttons;
    bool entry;
  };
  const Case cases[] = {
      {ScriptDialogKind::Alert, {"OK"}, false},
      {ScriptDialogKind::Confirm, {"Annuler", "OK"}, false},
      {ScriptDialogKind::Prompt, {"Annuler", "OK"}, true},
  };
  for (const auto& c : cases) {
    GtkWidget* dialog = framework::detail::build_script_dialog(GTK_WINDOW(parent), "QuillBarrow", c.kind,
                                                               "Supprimer définitivement 3 son(s) ?", "défaut");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "QuillBarrow");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent));
    EXPECT_EQ(button_labels(dialog), c.buttons);
    // g_object_get hands back a newly allocated copy of the string, hence the g_free after the
    // comparison.
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Supprimer définitivement 3 son(s) ?");
    g_free(text);
    GtkWidget* entry = find_entry(dialog);
    // Checked both ways: a prompt must have an entry, and the other two kinds must not.
    ASSERT_EQ(entry != nullptr, c.entry);
    if (entry) {
      EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "défaut");
    }
    // GTK keeps its own reference to a toplevel window, so each dialog has to be destroyed
    // explicitly or it would outlive its case.
    gtk_widget_destroy(dialog);
  }
}

TEST_F(Window, OnlyOkConfirmsAndAPromptGivesItsText) {
  struct Case {
    ScriptDialogKind kind;
    int response;
    bool confirmed;
    // nullopt means that no text was given, which differs from an empty text. A plain confirmation
    // has none even when accepted.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {ScriptDialogKind::Confirm, GTK_RESPONSE_OK, true, std::nullopt},
      {ScriptDialogKind::Confirm, GTK_RESPONSE_CANCEL, false, std::nullopt},
      {ScriptDialogKind::Confirm, GTK_RESPONSE_DELETE_EVENT, false, std::nullopt},  // Escape or closed
      {ScriptDialogKind::Prompt, GTK_RESPONSE_OK, true, std::string("nouveau mot de passe")},
      {ScriptDialogKind::Prompt, GTK_RESPONSE_CANCEL, false, std::nullopt},
      {ScriptDialogKind::Alert, GTK_RESPONSE_OK, true, std::nullopt},
  };
  for (const auto& c : cases) {
    GtkWidget* dialog = framework::detail::build_script_dialog(GTK_WINDOW(parent), "QuillBarrow", c.kind, "?", "");
    // The entry is filled for every prompt, whatever the response, so the cancelled case proves
    // that typed text is dropped.
    if (GtkWidget* entry = find_entry(dialog)) gtk_entry_set_text(GTK_ENTRY(entry), "nouveau mot de passe");
    // The response is passed in directly: the dialog is never shown and no main loop runs. The
    // dialog must still be alive here, since a prompt's text sits in its entry.
    auto answer = framework::detail::script_dialog_answer(dialog, c.response);
    EXPECT_EQ(answer.confirmed, c.confirmed) << c.response;
    EXPECT_EQ(answer.text, c.text) << c.response;
    gtk_widget_destroy(dialog);
  }
}

// What Return answers once the dialog is shown: the focused widget is activated (a button gives its response, the
// prompt's entry gives the default one). A confirmation guards something the member cannot undo: Return cancels.
TEST_F(Window, ReturnCancelsAConfirmationAndConfirmsAPromptsText) {
  struct Case {
    ScriptDialogKind kind;
    const char* focused;  // a button's label, or "entry"
    int default_response;
    int on_return;
  };
  const Case cases[] = {
      {ScriptDialogKind::Confirm, "Annuler", GTK_RESPONSE_CANCEL, GTK_RESPONSE_CANCEL},
      {ScriptDialogKind::Prompt, "entry", GTK_RESPONSE_OK, GTK_RESPONSE_OK},
      {ScriptDialogKind::Alert, "OK", GTK_RESPONSE_OK, GTK_RESPONSE_OK},
  };
  for (const auto& c : cases) {
    GtkWidget* dialog = framework::detail::build_script_dialog(GTK_WINDOW(parent), "QuillBarrow", c.kind,
                                                               "Supprimer définitivement 2 son(s) ?", "défaut");
    // GTK_RESPONSE_NONE marks "no answer yet" and keeps the wait loop below going until the
    // handler overwrites it.
    int response = GTK_RESPONSE_NONE;
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast. With no capture available, the address of response travels as the user data.
    auto record = +[](GtkDialog*, gint r, gpointer out) { *static_cast<int*>(out) = r; };
    g_signal_connect(dialog, "response", G_CALLBACK(record), &response);
    gtk_widget_show(dialog);  // mapping it places the focus, as the member gets it
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    ASSERT_NE(focus, nullptr);
    const char* focused = GTK_IS_ENTRY(focus)    ? "entry"
                          : GTK_IS_BUTTON(focus) ? gtk_button_get_label(GTK_BUTTON(focus))
                                                 : "another widget";
    EXPECT_STREQ(focused, c.focused);
    // Focus and default are separate things. In a prompt the entry has the focus while OK is the
    // default, so Return in the entry reaches OK through the default widget.
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)),
              gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.default_response));
    // Return activates the focused widget; a button answers once its pressed look has shown, from the loop.
    gtk_window_activate_focus(GTK_WINDOW(dialog));
    // Monotonic time is in microseconds, so this allows 30 seconds. The iterations do not block,
    // so the deadline is looked at on every turn; if it passes, response is still
    // GTK_RESPONSE_NONE and the check after the loop fails.
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (response == GTK_RESPONSE_NONE && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(response, c.on_return);
    gtk_widget_destroy(dialog);
  }
}

TEST_F(Window, BackgroundColoursAndTheirDarkness) {
  struct Case {
    const char* text;
    bool valid;
    // Only meaningful when valid is true; the rows that do not parse never reach the darkness
    // check.
    bool dark;
  };
  const Case cases[] = {
      {"#0d0e12", true, true},   // dark theme
      {"#211823", true, true},   // pink theme
      {"#090c13", true, true},   // rgb theme
      {"#f4f4f7", true, false},  // light theme
      {"", false, false},
      {"not a colour", false, false},
  };
  for (const auto& c : cases) {
    auto color = framework::detail::parse_color(c.text);
    ASSERT_EQ(color.has_value(), c.valid) << c.text;
    if (color) {
      EXPECT_EQ(framework::detail::is_dark(*color), c.dark) << c.text;
    }
  }

  // GTK's dark variant follows.
  GtkSettings* settings = gtk_settings_get_default();
  // Both directions are tried, since a setter that only ever turned the setting on would pass with
  // true alone. The settings object is shared by the process, so ending on false leaves the light
  // variant preferred.
  for (bool dark : {true, false}) {
    framework::detail::prefer_dark_widgets(dark);
    // Starts as the opposite of what is expected, so a read that wrote nothing would fail the
    // check. It has to be a gboolean, which is an int: g_object_get writes that many bytes through
    // the pointer, more than a bool holds.
    gboolean value = !dark;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
    EXPECT_EQ(value != FALSE, dark);
  }
}
