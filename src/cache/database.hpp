#pragma once
// The cache database: where it and the cached sound files live, how both are created at start-up, and the
// connections opened on it (the sound cache keeps one for the process's life, see cache/state.hpp; a sync
// delta opens its own).
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace quillbarrow_lib::cache {

class CacheState;

struct CachePaths {
  std::filesystem::path database_path;
  std::filesystem::path audio_dir;
  // The process's index of the audio folder and its long-lived connection, made by init_cache. Without it (a
  // caller's own paths) each call lists the folder and opens a connection for itself.
  std::shared_ptr<CacheState> state;
};

// How long a statement waits on a database locked by another connection before failing.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The statements run against the database.
namespace sql {
inline constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; CREATE TABLE IF NOT EXISTS sounds (id INTEGER PRIMARY KEY, "
    "payload TEXT NOT NULL, checksum TEXT NOT NULL, local_path TEXT, updated_at TEXT NOT NULL); CREATE TABLE IF "
    "NOT EXISTS sync_state (key TEXT PRIMARY KEY, value TEXT NOT NULL); CREATE INDEX IF NOT EXISTS sounds_updated "
    "ON sounds(updated_at);";
// The names the cache gave in the audio folder, with their sound and whether a barrier has flushed them (see
// cache/records.hpp). Created beside the schema above; a database without it is filled from `local_path` once.
inline constexpr const char* kCacheFilesSchema =
    "CREATE TABLE IF NOT EXISTS cache_files (name TEXT PRIMARY KEY, sound_id INTEGER NOT NULL, durable INTEGER NOT "
    "NULL DEFAULT 0); CREATE INDEX IF NOT EXISTS cache_files_sound ON cache_files(sound_id);";
inline constexpr const char* kHasCacheFiles = "SELECT 1 FROM sqlite_master WHERE type='table' AND name='cache_files'";
inline constexpr const char* kRecordedPaths = "SELECT id,local_path FROM sounds WHERE local_path IS NOT NULL";
inline constexpr const char* kNamesOfSound = "SELECT name FROM cache_files WHERE sound_id=?";
inline constexpr const char* kIsRecorded = "SELECT 1 FROM cache_files WHERE name=?";
inline constexpr const char* kRecordName =
    "INSERT INTO cache_files(name,sound_id,durable) VALUES(?,?,0) ON CONFLICT(name) DO UPDATE SET "
    "sound_id=excluded.sound_id, durable=0";
inline constexpr const char* kRecordDurableName =
    "INSERT OR IGNORE INTO cache_files(name,sound_id,durable) VALUES(?,?,1)";
inline constexpr const char* kForgetName = "DELETE FROM cache_files WHERE name=?";
inline constexpr const char* kMarkDurable = "UPDATE cache_files SET durable=1 WHERE name=?";
inline constexpr const char* kUndurable = "SELECT name,sound_id FROM cache_files WHERE durable=0";
inline constexpr const char* kClearLocalPath = "UPDATE sounds SET local_path=NULL WHERE id=? AND local_path=?";
inline constexpr const char* kSelectLocalPath = "SELECT local_path FROM sounds WHERE id=?";
inline constexpr const char* kDelete = "DELETE FROM sounds WHERE id=?";
inline constexpr const char* kUpsert =
    "INSERT INTO sounds(id,payload,checksum,updated_at) VALUES(?,?,?,?) ON CONFLICT(id) DO UPDATE SET "
    "payload=excluded.payload, checksum=excluded.checksum, updated_at=excluded.updated_at";
inline constexpr const char* kSelectPayload = "SELECT payload,local_path FROM sounds WHERE id=?";
inline constexpr const char* kUpdateLocalPath = "UPDATE sounds SET local_path=? WHERE id=?";
}  // namespace sql

// A prepared statement owned by a connection's statement cache. Reset before each use.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void bind(int index, std::string_view text) {
    // An empty view may have no data pointer, which SQLite would bind as NULL.
    sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  bool is_null(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int column_type(int column) { return sqlite3_column_type(stmt_, column); }
  std::int64_t int64(int column) { return sqlite3_column_int64(stmt_, column); }
  // Valid until the next step or reset.
  std::string_view text_view(int column) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view();
  }
  std::string text(int column) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }

 private:
  sqlite3_stmt* stmt_;
};

// One connection: read-write, create, URI file names, no per-connection mutex, a busy time-out, and a cache
// of up to 16 prepared statements.
class Connection {
 public:
  static framework::Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                             std::chrono::milliseconds busy_timeout = kBusyTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements in order, stopping at the first that fails (SQLite's text).
  framework::Status exec(const char* batch);
  // Runs `body` in a write transaction (BEGIN IMMEDIATE … COMMIT), rolled back when it fails or the commit does.
  // Inside a transaction already open, `body` runs in it.
  framework::Status write_transaction(const std::function<framework::Status()>& body);
  // The cached statement for `sql`, reset and unbound, or SQLite's text.
  framework::Result<Statement*> prepare(const char* sql);
  // Runs the cached statement `sql` once with `values` bound in order (a write: it must run to its end).
  template <class... Values>
  framework::Status run(const char* sql, const Values&... values) {
    auto prepared = prepare(sql);
    if (!prepared) return std::move(prepared).take_error();
    Statement& s = *prepared.value();
    int index = 0;
    (s.bind(++index, values), ...);
    const int rc = s.step();
    s.reset();
    if (rc != SQLITE_DONE) return framework::fail(error());
    return {};
  }
  // SQLite's text for the last failure on this connection.
  std::string error() const { return sqlite3_errmsg(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  sqlite3* handle() const { return db_; }

  static constexpr std::size_t kStatementCacheSize = 16;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  // Most recently used first.
  std::list<std::pair<std::string, std::unique_ptr<Statement>>> statements_;
};

// Creates the cache folders and prepares the database under the application data folder. The data folder and
// the folders made in it must be folders of this user, or symbolic links to folders of this user; anything else
// is refused (see ensure_owned_folder).
framework::Result<CachePaths> init_cache(const std::filesystem::path& app_data_dir);

// Opens a connection with the cache's settings.
framework::Result<std::unique_ptr<Connection>> open_cache_connection(
    const std::filesystem::path& database_path, std::chrono::milliseconds busy_timeout = kBusyTimeout);

}  // namespace quillbarrow_lib::cache
