// The page's library kept in the cache database: changes applied whole or not at all, read back in the page's
// order, on a real SQLite file.
#include <gtest/gtest.h>

#include "cache/database.hpp"
#include "cache/library.hpp"
#include "cache_test_util.hpp"
#include "framework/json.hpp"
#include "test_app.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using quillbarrow_lib::cache::load_library;
using quillbarrow_lib::cache::save_library;
using quillbarrow_lib::cache::TextPieces;

// Each test builds its own Db, so it runs on a fresh database file in its own temporary folder.
// The constructor checks with EXPECT because gtest's ASSERT macros return from the function and
// cannot be used in a constructor.
struct Db {
  qbtest::TempDir dir;
  fs::path path;
  Db() {
    auto paths = quillbarrow_lib::cache::init_cache(dir.path());
    EXPECT_TRUE(paths.ok()) << paths.error();
    path = paths.value().database_path;
  }
  // The library stored, parsed; null when none is.
  Json stored() {
    // Two layers are unwrapped here: the result may be a failure, and a successful one may hold no
    // text. Both answer null, but a failure also marks the test as failed.
    auto text = load_library(path);
    EXPECT_TRUE(text.ok()) << text.error();
    if (!text.ok() || !*text) return nullptr;
    return Json::parse(**text);
  }
};

const std::string kBell = R"({"id":1,"name":"Cloche 🔔","coverUrl":"/api/sounds/1/cover","localPath":"/data/1-a.audio"})";
const std::string kDrum = R"({"id":2,"name":"Tambour","meta":{"bpm":120}})";
const std::string kHorn = R"({"id":-3,"name":"Cor"})";

std::string change(const std::string& head, std::initializer_list<std::pair<std::int64_t, std::string>> entries) {
  std::string text = head;
  for (const auto& [id, entry] : entries) text += "\n" + std::to_string(id) + "\t" + entry;
  return text;
}

TEST(StoredLibrary, NothingStoredAnswersNothing) {
  Db db;
  EXPECT_TRUE(db.stored().is_null());
}

TEST(StoredLibrary, WrittenWholeThenChangeByChange) {
  Db db;
  // The entries are sent as 1, 2, -3 but the order says 2, 1, -3, so the comparison below shows
  // that the order list decides, not the sequence of lines.
  ASSERT_TRUE(save_library(db.path, change(R"({"reset":true,"order":[2,1,-3],"rest":{"syncCursor":"9","categories":[]}})",
                                           {{1, kBell}, {2, kDrum}, {-3, kHorn}}))
                  .ok());
  EXPECT_EQ(db.stored(), Json::parse("{\"sounds\":[" + kDrum + "," + kBell + "," + kHorn + "],\"rest\":{\"syncCursor\":\"9\",\"categories\":[]}}"));

  // One entry changed: the order and the rest stay.
  const std::string quiet_bell = R"({"id":1,"name":"Cloche 🔔","favorite":true})";
  ASSERT_TRUE(save_library(db.path, change(R"({"reset":false})", {{1, quiet_bell}})).ok());
  // Index 1 is sound 1's place in the order 2, 1, -3. The new entry lacks coverUrl and localPath,
  // so equality also shows that an entry is replaced whole, not merged.
  EXPECT_EQ(db.stored()["sounds"][1], Json::parse(quiet_bell));
  EXPECT_EQ(db.stored()["rest"]["syncCursor"], "9");

  // A new order without -3: its entry goes; a new rest.
  ASSERT_TRUE(save_library(db.path, change(R"({"reset":false,"order":[1,2],"rest":{"syncCursor":"10"}})", {})).ok());
  EXPECT_EQ(db.stored(), Json::parse("{\"sounds\":[" + quiet_bell + "," + kDrum + "],\"rest\":{\"syncCursor\":\"10\"}}"));
  // Counting rows shows that the entry of -3 has left the table, not merely the answer.
  EXPECT_EQ(qbtest::query_text(db.path, "SELECT COUNT(*) FROM library_entries"), "2");

  // Emptied: a reset without an order.
  ASSERT_TRUE(save_library(db.path, R"({"reset":true})").ok());
  EXPECT_TRUE(db.stored().is_null());
  EXPECT_EQ(qbtest::query_text(db.path, "SELECT COUNT(*) FROM library_entries"), "0");
}

TEST(StoredLibrary, RefusedChangesLeaveWhatWasStored) {
  Db db;
  ASSERT_TRUE(save_library(db.path, change(R"({"reset":true,"order":[1,2],"rest":{}})", {{1, kBell}, {2, kDrum}})).ok());
  // Every refused change below is compared with this one snapshot, so a partial write by any case
  // shows up at that case.
  const Json before = db.stored();
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"a first line that is not JSON", "{reset", "not valid JSON"},
      {"a first line that is not an object", "[1,2]", "first line is not an object"},
      {"an order holding text", R"({"reset":true,"order":[1,"x"]})", "not an id"},
      {"an order that is not a list", R"({"order":{"1":1}})", "order is not a list"},
      {"a rest that is not an object", R"({"rest":[1]})", "rest is not an object"},
      {"a line without a tab", change(R"({"reset":true})", {}) + "\n1 {\"id\":1}", "line 2"},
      {"an id that is not an integer", change(R"({"reset":true})", {}) + "\n3.5\t{\"id\":3}", "line 2"},
      {"an entry that is not JSON", change(R"({"reset":true})", {{1, kBell}}) + "\n2\t{\"id\":2", "line 3"},
      {"an entry that is not an object", change(R"({"reset":true})", {{2, "[2]"}}), "line 2"},
      {"an empty entry", change(R"({"reset":true})", {}) + "\n2\t", "line 2"},
  };
  for (const Case& c : cases) {
    auto saved = save_library(db.path, c.text);
    ASSERT_FALSE(saved.ok()) << c.what;
    EXPECT_NE(saved.error().find(c.error), std::string::npos) << c.what << ": " << saved.error();
    EXPECT_EQ(db.stored(), before) << c.what;
  }
}

TEST(StoredLibrary, PiecesComeWholeInOrderOrNotAtAll) {
  TextPieces pieces;
  ASSERT_TRUE(pieces.take(0, 3, "ab", 100).ok());
  ASSERT_TRUE(pieces.take(1, 3, "cd", 100).ok());
  auto whole = pieces.take(2, 3, "ef", 100);
  ASSERT_TRUE(whole.ok() && *whole);
  EXPECT_EQ(**whole, "abcdef");
  // Out of order: refused, and what came before is dropped.
  ASSERT_TRUE(pieces.take(0, 2, "ab", 100).ok());
  auto skipped = pieces.take(0, 3, "x", 100);  // a new text begins: the first is dropped
  ASSERT_TRUE(skipped.ok());
  auto wrong = pieces.take(2, 3, "y", 100);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "piece 2 of 3 out of order");
  // Piece 1 would have been the next one after "x"; its refusal shows that the failed call also
  // dropped the text begun.
  EXPECT_FALSE(pieces.take(1, 3, "y", 100).ok());
  // Past the bound.
  ASSERT_TRUE(pieces.take(0, 2, std::string(60, 'a'), 100).ok());
  // Each piece of 60 fits the bound of 100 alone; the sum, 120, does not.
  auto large = pieces.take(1, 2, std::string(60, 'a'), 100);
  ASSERT_FALSE(large.ok());
  EXPECT_NE(large.error().find("larger than"), std::string::npos);
}

}  // namespace
