// The chooser opened by a file field of the page, under the test environment's display: without a portal
// GtkFileChooserNative shows GTK's own dialog in this process, which the test answers like a member would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chooser_dialog.hpp"
#include "file_input.hpp"
#include "test_app.hpp"

using framework::detail::file_input_filters;
using framework::detail::show_file_input_chooser;

namespace {

// Whether `filter` lets a file of that name and media type through.
bool lets_through(GtkFileFilter* filter, const char* name, const char* type) {
  GtkFileFilterInfo info{};
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
  info.display_name = name;
  info.mime_type = type;
  return gtk_file_filter_filter(filter, &info);
}

const std::vector<std::string> kUploadTypes = {"audio/mpeg", "audio/wav", "audio/ogg", "audio/mp4", "video/mp4"};

}  // namespace

TEST(FileInputFilters, TheAcceptedKindsComeFirstThenEveryFile) {
  struct Case {
    std::vector<std::string> accepted;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {kUploadTypes, {"Fichiers audio et vidéo", "Tous les fichiers"}},
      {{"audio/*"}, {"Fichiers audio et vidéo", "Tous les fichiers"}},
      {{"image/png", "image/jpeg", "image/webp"}, {"Images", "Tous les fichiers"}},
      {{"application/zip", "audio/mpeg"}, {"Fichiers acceptés", "Tous les fichiers"}},
      {{}, {"Tous les fichiers"}},
      // Extensions and empty entries are no media types; a type named twice is offered once.
      {{".mp3", "", "audio/mpeg", "audio/mpeg"}, {"Fichiers audio et vidéo", "Tous les fichiers"}},
  };
  for (const auto& c : cases) {
    auto filters = file_input_filters(c.accepted);
    std::vector<std::string> names;
    for (const auto& f : filters) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
    EXPECT_TRUE(filters.back().mime_types.empty());
  }
  EXPECT_EQ(file_input_filters({".mp3", "audio/mpeg", "audio/mpeg"}).front().mime_types,
            std::vector<std::string>{"audio/mpeg"});
}

class FileInputChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    g_setenv("GTK_USE_PORTAL", "0", TRUE);
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run inside scripts/test-env)";
  }
  qbtest::TempDir dir;
};

TEST_F(FileInputChooser, OffersAudioAndVideoFirstAndAnswersTheFilePicked) {
  // A real WAV header: the chooser reads a file's kind from its contents too.
  std::ofstream(dir.path() / "a.wav", std::ios::binary)
      .write("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0data\0\0\0\0", 44);
  std::optional<std::vector<std::string>> picked;
  show_file_input_chooser(nullptr, kUploadTypes, true, [&](std::vector<std::string> paths) { picked = std::move(paths); });
  GtkFileChooser* dialog = qbtest::shown_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(dialog));

  GSList* filters = gtk_file_chooser_list_filters(dialog);
  ASSERT_EQ(g_slist_length(filters), 2u);
  auto* media = GTK_FILE_FILTER(filters->data);
  auto* every = GTK_FILE_FILTER(filters->next->data);
  g_slist_free(filters);
  EXPECT_STREQ(gtk_file_filter_get_name(media), "Fichiers audio et vidéo");
  EXPECT_STREQ(gtk_file_filter_get_name(every), "Tous les fichiers");
  EXPECT_EQ(gtk_file_chooser_get_filter(dialog), media);
  EXPECT_TRUE(lets_through(media, "son.mp3", "audio/mpeg"));
  EXPECT_TRUE(lets_through(media, "clip.mp4", "video/mp4"));
  EXPECT_FALSE(lets_through(media, "notes.txt", "text/plain"));
  EXPECT_FALSE(lets_through(media, "photo.png", "image/png"));
  EXPECT_TRUE(lets_through(every, "notes.txt", "text/plain"));

  // The folder loads asynchronously: select once the file is there (shown through the media filter, which reads
  // the WAV's kind from its contents). GTK's own call selects one file at a time.
  const std::vector<std::string> wanted = {(dir.path() / "a.wav").string()};
  std::vector<std::string> selected;
  gtk_file_chooser_set_current_folder(dialog, dir.path().c_str());
  for (int i = 0; i < 300 && selected != wanted; ++i) {
    gtk_file_chooser_select_filename(dialog, wanted[0].c_str());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    selected.clear();
    GSList* names = gtk_file_chooser_get_filenames(dialog);
    for (GSList* l = names; l; l = l->next) selected.emplace_back(static_cast<char*>(l->data));
    g_slist_free_full(names, g_free);
    if (selected != wanted) g_usleep(10000);
  }
  ASSERT_EQ(selected, wanted);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  qbtest::pump_until([&] { return picked.has_value(); });
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(*picked, wanted);
}

TEST_F(FileInputChooser, ACancelAnswersNoFile) {
  std::optional<std::vector<std::string>> picked;
  show_file_input_chooser(nullptr, {"image/png"}, false, [&](std::vector<std::string> paths) { picked = std::move(paths); });
  GtkFileChooser* dialog = qbtest::shown_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(dialog));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  qbtest::pump_until([&] { return picked.has_value(); });
  ASSERT_TRUE(picked.has_value());
  EXPECT_TRUE(picked->empty());
}
