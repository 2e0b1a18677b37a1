#pragma once
// The page's library kept in the cache database, for a library too large for the web view's local storage (its
// quota of 5 MB holds about 8,000 sounds): the page's own entries, in its order, with its categories and sync
// cursor. The page writes what changed since its last write, and reads the whole library back at start-up.
//
// A change is a text of lines: first a JSON object
//   {"reset": true|false, "order": [ids…] (when the order changed), "rest": {…} (when it changed)}
// then one line per entry changed since the last write: its id in decimal, a tab, and the entry as a JSON object
// (JSON text holds no raw line break). With "reset", whatever was stored goes first; with "order", the entries
// whose ids it does not hold go.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

// The largest library text stored or answered (50,000 sounds make about 30 MiB).
inline constexpr std::size_t kMaxLibraryBytes = std::size_t{256} << 20;

// The tables, made at the first use: additive, the cache's own tables are untouched.
namespace sql {
inline constexpr const char* kLibrarySchema =
    "CREATE TABLE IF NOT EXISTS library_entries (id INTEGER PRIMARY KEY, entry TEXT NOT NULL); CREATE TABLE IF NOT "
    "EXISTS library_record (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
}  // namespace sql

// Applies one change in one transaction: all of it, or nothing (a line that is not "<id>\t<JSON object>", an
// order that is not an array of integers, a rest that is not an object, a database failure).
framework::Status save_library(const std::filesystem::path& database_path, std::string_view change);

// The stored library as one JSON text, {"sounds":[entries in order],"rest":{…}}, or nothing when none is stored.
framework::Result<std::optional<std::string>> load_library(const std::filesystem::path& database_path);

// A text sent in pieces, one call each, in order (0-based), taken back whole with its last piece. A first piece
// starts a new text (one left unfinished is dropped); a piece out of order, or a text growing past `max_bytes`,
// drops the text and fails ("piece N of M out of order" / "larger than N MiB"). One instance per kind of text,
// so that two kinds sent at the same time never mix.
class TextPieces {
 public:
  framework::Result<std::optional<std::string>> take(std::uint64_t piece, std::uint64_t pieces, std::string_view bytes,
                                                     std::size_t max_bytes);

 private:
  std::mutex mutex_;
  std::string text_;
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace quillbarrow_lib::cache
