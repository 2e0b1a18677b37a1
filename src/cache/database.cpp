/*
 * Wraps SQLite connections for the cache and prepares its folders and database at start-up.
 * Statements are prepared once per connection and lent out from a small list, while writes that
 * belong together run through one transaction helper. Start-up goes from folders to schema to the
 * record of file names on a temporary connection, then builds the shared state and has it recover
 * before the caller receives it.
 */
#include "cache/database.hpp"

#include <system_error>

#include "cache/files.hpp"
#include "cache/paths.hpp"
#include "cache/records.hpp"
#include "cache/state.hpp"

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;

framework::Result<std::unique_ptr<Connection>> Connection::open(const fs::path& path,
                                                                std::chrono::milliseconds busy_timeout) {
  const std::string name = path.string();
  // SQLite takes a C string, so a NUL would silently cut the path and open a different file.
  if (name.find('\0') != std::string::npos) return framework::fail("path contains a NUL character");
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking, so two threads must not use one connection at the
  // same time.
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // A failed open can still yield a handle: it holds the message and must be closed, after the
  // text is copied. Without a handle, the text comes from the code alone.
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return framework::fail(text);
  }
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // Statements go first, because sqlite3_close_v2 postpones the real close while any remain.
  statements_.clear();
  sqlite3_close_v2(db_);
}

framework::Status Connection::exec(const char* batch) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, batch, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return framework::fail(text);
}

// Taking the write lock at BEGIN means waiting for another writer happens before the body has done
// any work. A nested call joins the open transaction and leaves commit or rollback to the
// outermost one, so an outer body must pass an inner failure on. A failed COMMIT can leave the
// transaction open, hence the ROLLBACK there too.
framework::Status Connection::write_transaction(const std::function<framework::Status()>& body) {
  if (in_transaction()) return body();
  if (auto st = exec("BEGIN IMMEDIATE"); !st) return st;
  framework::Status done = body();
  if (done) done = exec("COMMIT");
  if (!done) (void)exec("ROLLBACK");
  return done;
}

// The returned statement stays owned by the connection and is valid until evicted. Asking for the
// same SQL again returns the same object, reset, which cuts short a loop still stepping it.
framework::Result<Statement*> Connection::prepare(const char* sql) {
  for (auto it = statements_.begin(); it != statements_.end(); ++it) {
    if (it->first == sql) {
      statements_.splice(statements_.begin(), statements_, it);
      Statement* s = statements_.front().second.get();
      s->reset();
      return s;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return framework::fail(error());
  }
  statements_.emplace_front(sql, std::make_unique<Statement>(stmt));
  // The front is the latest used, so the back is the one unused for longest.
  if (statements_.size() > kStatementCacheSize) statements_.pop_back();
  return statements_.front().second.get();
}

framework::Result<std::unique_ptr<Connection>> open_cache_connection(const fs::path& database_path,
                                                                     std::chrono::milliseconds busy_timeout) {
  return Connection::open(database_path, busy_timeout);
}

namespace {

// The record of the names the cache gives (cache/records.hpp). A database made before it holds the names of the
// files it cached in `local_path` only: those are recorded once, as durable (each was flushed before its path was
// recorded).
framework::Status ensure_cache_files(Connection& conn, const fs::path& audio_dir) {
  auto probe = conn.prepare(sql::kHasCacheFiles);
  if (!probe) return std::move(probe).take_error();
  const bool existed = probe.value()->step() == SQLITE_ROW;
  probe.value()->reset();
  if (existed) return {};
  // The table's existence alone marks this work as done, so creating and filling it must succeed
  // together: a table left half filled would never be completed.
  return conn.write_transaction([&]() -> framework::Status {
    if (auto st = conn.exec(sql::kCacheFilesSchema); !st) return st;
    std::vector<std::pair<std::int64_t, std::string>> cached;
    {
      // Rows are copied out and the read is reset before the inserts begin.
      auto paths = conn.prepare(sql::kRecordedPaths);
      if (!paths) return std::move(paths).take_error();
      Statement& s = *paths.value();
      while (s.step() == SQLITE_ROW)
        if (s.column_type(1) == SQLITE_TEXT) cached.emplace_back(s.int64(0), s.text(1));
      s.reset();
    }
    for (const auto& [id, text] : cached) {
      const fs::path path(text);
      const std::string name = path.filename().string();
      auto form = parse_cache_file_name(name);
      // Rows that do not fit are skipped, not treated as errors: a row with id 7 whose file name
      // carries 8 is left out.
      if (!form || form->temporary || form->sound_id != id || !directly_inside(path, audio_dir)) continue;
      if (auto st = conn.run(sql::kRecordDurableName, name, id); !st) return st;
    }
    return {};
  });
}

}  // namespace

framework::Result<CachePaths> init_cache(const fs::path& app_data_dir) {
  CachePaths paths{app_data_dir / "database" / "quillbarrow.sqlite3", app_data_dir / "cache" / "audio", nullptr};
  std::error_code ec;
  fs::create_directories(app_data_dir, ec);
  if (ec) return framework::fail(ec.message());
  // Each folder is checked before anything is made in it, so that nothing is created in another's folder, nor
  // through a link to one.
  for (const fs::path& dir : {app_data_dir, app_data_dir / "cache", paths.audio_dir, app_data_dir / "database"})
    if (auto st = ensure_owned_folder(dir); !st) return std::move(st).take_error();
  // SQLite creates a missing database file but not its folder, so this must follow the loop above.
  auto conn = open_cache_connection(paths.database_path);
  if (!conn) return std::move(conn).take_error();
  auto st = conn.value()->exec(sql::kSchema);
  if (!st) return std::move(st).take_error();
  if (auto recorded = ensure_cache_files(*conn.value(), paths.audio_dir); !recorded)
    return std::move(recorded).take_error();
  conn.value().reset();
  paths.state = std::make_shared<CacheState>(paths.database_path, paths.audio_dir);
  // A burst cut by a crash: its files are checked before anything trusts them.
  if (auto recovered = paths.state->recover(); !recovered) return std::move(recovered).take_error();
  return paths;
}

}  // namespace quillbarrow_lib::cache
