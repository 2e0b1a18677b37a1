// The desktop file chooser under Xvfb: without a portal GtkFileChooserNative shows GTK's own dialog in this
// process, which the test drives like a member would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "chooser_dialog.hpp"
#include "plugins/dialog/dialog_plugin.hpp"
#include "test_app.hpp"

namespace {

struct Outcome {
  bool called = false;
  std::optional<std::string> path;
};

void pump_until(const Outcome& o) {
  qbtest::pump_until([&] { return o.called; });
}

}  // namespace

class GtkChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    g_setenv("GTK_USE_PORTAL", "0", TRUE);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run inside scripts/test-env)";
  }
  qbtest::TempDir dir;
  std::unique_ptr<framework::plugins::FileChooser> chooser = framework::plugins::make_gtk_file_chooser();
};

TEST_F(GtkChooser, SaveProposesTheNameWithTheFilterAndAnswersThePath) {
  framework::plugins::FileRequest request;
  request.filters = {{"Fichier MP3", {"mp3"}}};
  request.default_path = (dir.path() / "son.mp3").string();
  Outcome out;
  chooser->save(request, [&](std::optional<std::string> p) {
    out.called = true;
    out.path = std::move(p);
  });
  GtkFileChooser* dialog = qbtest::shown_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(dialog));
  gchar* name = gtk_file_chooser_get_current_name(dialog);
  EXPECT_STREQ(name, "son.mp3");
  g_free(name);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(dialog);
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Fichier MP3");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  pump_until(out);
  ASSERT_TRUE(out.called);
  EXPECT_EQ(out.path, (dir.path() / "son.mp3").string());
}

TEST_F(GtkChooser, OpenAnswersThePickedFileOrNothingWhenCancelled) {
  std::ofstream(dir.path() / "backup.zip") << "PK";
  framework::plugins::FileRequest request;
  request.filters = {{"Sauvegarde QuillBarrow", {"zip"}}};
  Outcome cancelled;
  chooser->open(request, [&](std::optional<std::string> p) {
    cancelled.called = true;
    cancelled.path = std::move(p);
  });
  GtkFileChooser* dialog = qbtest::shown_chooser();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  pump_until(cancelled);
  ASSERT_TRUE(cancelled.called);
  EXPECT_FALSE(cancelled.path);

  Outcome picked;
  chooser->open(request, [&](std::optional<std::string> p) {
    picked.called = true;
    picked.path = std::move(p);
  });
  dialog = qbtest::shown_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_OPEN);
  // The folder loads asynchronously: select once it is there.
  std::string wanted = (dir.path() / "backup.zip").string();
  bool selected = false;
  for (int i = 0; i < 300 && !selected; ++i) {
    gtk_file_chooser_select_filename(dialog, wanted.c_str());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gchar* now = gtk_file_chooser_get_filename(dialog);
    selected = now && wanted == now;
    g_free(now);
    if (!selected) g_usleep(10000);
  }
  ASSERT_TRUE(selected);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  pump_until(picked);
  ASSERT_TRUE(picked.called);
  EXPECT_EQ(picked.path, (dir.path() / "backup.zip").string());
}
