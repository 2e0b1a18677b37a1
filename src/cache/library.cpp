/*
 * The library is kept as one row per entry plus two records, the order of the ids and the rest, so
 * that a change rewrites only what it carries. Saving parses and checks the whole change before
 * the database is opened, then applies it in one write transaction. Loading reads the order first
 * and joins the stored entry texts in that order without parsing them, which is why saving must
 * accept only valid JSON. TextPieces is independent of the database: it joins a text from
 * successive calls, under its own mutex.
 */
#include "cache/library.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "cache/database.hpp"
#include "framework/json.hpp"

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;
using framework::Json;

namespace {

constexpr const char* kUpsertEntry =
    "INSERT INTO library_entries(id,entry) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET entry=excluded.entry";
constexpr const char* kSelectEntry = "SELECT entry FROM library_entries WHERE id=?";
constexpr const char* kSelectIds = "SELECT id FROM library_entries";
constexpr const char* kDeleteEntry = "DELETE FROM library_entries WHERE id=?";
constexpr const char* kPutRecord = "INSERT OR REPLACE INTO library_record(key,value) VALUES(?,?)";
constexpr const char* kGetRecord = "SELECT value FROM library_record WHERE key=?";

std::string too_large() { return "stored library: larger than " + std::to_string(kMaxLibraryBytes >> 20) + " MiB"; }

// The text is a view into the change being read, so a Change must not outlive the text it was read
// from.
struct Entry {
  std::int64_t id;
  std::string_view text;
};

// An absent order or rest leaves the stored one alone. An order that is present but empty is
// different: it removes all the entries.
struct Change {
  bool reset = false;
  std::optional<std::vector<std::int64_t>> order;
  std::optional<std::string> rest;
  std::vector<Entry> entries;
};

// Json counts unsigned numbers as integers too, hence the two separate tests. 9223372036854775808
// is one past INT64_MAX and is refused instead of wrapping to a negative id; a number with a
// fraction is refused as well.
std::optional<std::int64_t> integer_id(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

framework::Result<Change> read_change(std::string_view text) {
  Change change;
  const std::size_t end = text.find('\n');
  // Without a line break, end is npos and substr takes the whole text: a change may consist of its
  // first line alone.
  framework::BoundedParse head = framework::parse_bounded(text.substr(0, end), kMaxLibraryBytes);
  if (!head.ok()) return framework::fail("stored library: " + head.reason);
  if (!head.value.is_object()) return framework::fail("stored library: the change's first line is not an object");
  if (auto reset = head.value.find("reset"); reset != head.value.end()) change.reset = reset->is_boolean() && reset->get<bool>();
  if (auto order = head.value.find("order"); order != head.value.end()) {
    if (!order->is_array()) return framework::fail("stored library: the order is not a list");
    std::vector<std::int64_t> ids;
    ids.reserve(order->size());
    for (const Json& v : *order) {
      auto id = integer_id(v);
      if (!id) return framework::fail("stored library: the order holds a value that is not an id");
      ids.push_back(*id);
    }
    change.order = std::move(ids);
  }
  if (auto rest = head.value.find("rest"); rest != head.value.end()) {
    if (!rest->is_object()) return framework::fail("stored library: the rest is not an object");
    change.rest = rest->dump();
  }
  std::size_t line = 1;
  for (std::size_t at = end == std::string_view::npos ? text.size() : end + 1; at < text.size(); ++line) {
    std::size_t stop = text.find('\n', at);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view row = text.substr(at, stop - at);
    at = stop + 1;
    if (row.empty()) continue;
    std::int64_t id = 0;
    // For "42\t{}", parsing stops at the tab, index 2, and the entry starts at index 3. An id too
    // large for 64 bits sets ec and is refused below.
    auto [after, ec] = std::from_chars(row.data(), row.data() + row.size(), id);
    const std::size_t tab = static_cast<std::size_t>(after - row.data());
    const std::string_view entry = tab < row.size() ? row.substr(tab + 1) : std::string_view();
    // accept alone would let through a bare number or a list, so the first character must open an
    // object. One malformed entry would spoil the whole text that load_library joins.
    if (ec != std::errc() || tab >= row.size() || row[tab] != '\t' || entry.empty() || entry.front() != '{' ||
        !Json::accept(entry))
      return framework::fail("stored library: line " + std::to_string(line + 1) + " is not an id and an entry");
    change.entries.push_back(Entry{id, entry});
  }
  return change;
}

// The integer of a row's first column (an id).
std::optional<std::int64_t> row_id(Statement& s) {
  // The whole column must be one decimal integer; trailing characters make the row unusable as an
  // id.
  const std::string_view text = s.text_view(0);
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// For statements that return no rows: a row counts as a failure here. The reset comes before the
// result is judged, so a failed statement is not left mid-run either.
framework::Status step_done(Connection& conn, Statement& s) {
  const int rc = s.step();
  s.reset();
  if (rc != SQLITE_DONE) return framework::fail(conn.error());
  return {};
}

// Needs an open transaction, since a failure midway leaves the earlier steps for the caller to
// roll back. The reset goes first so that it cannot delete what this change brings. Pruning by the
// order follows the upserts, so an entry sent now but absent from the new order is removed too.
// With entries 1 and 2 stored, a row for 3 and the order [3,1] leave 1 and 3.
framework::Status apply(Connection& conn, const Change& change) {
  if (change.reset) {
    if (auto st = conn.exec("DELETE FROM library_entries; DELETE FROM library_record;"); !st) return st;
  }
  for (const Entry& e : change.entries) {
    auto up = conn.prepare(kUpsertEntry);
    if (!up) return std::move(up).take_error();
    up.value()->bind(1, e.id);
    up.value()->bind(2, e.text);
    if (auto st = step_done(conn, *up.value()); !st) return st;
  }
  auto put = [&](std::string_view key, std::string_view value) -> framework::Status {
    auto stmt = conn.prepare(kPutRecord);
    if (!stmt) return std::move(stmt).take_error();
    stmt.value()->bind(1, key);
    stmt.value()->bind(2, value);
    return step_done(conn, *stmt.value());
  };
  if (change.order) {
    if (auto st = put("order", Json(*change.order).dump()); !st) return st;
    // The entries of sounds no longer in the library go.
    const std::unordered_set<std::int64_t> kept(change.order->begin(), change.order->end());
    // Ids are collected first and deleted once the SELECT is finished, because changing a table
    // while stepping through it can make SQLite skip or repeat rows.
    std::vector<std::int64_t> gone;
    auto ids = conn.prepare(kSelectIds);
    if (!ids) return std::move(ids).take_error();
    int rc;
    while ((rc = ids.value()->step()) == SQLITE_ROW) {
      if (auto id = row_id(*ids.value()); id && !kept.contains(*id)) gone.push_back(*id);
    }
    ids.value()->reset();
    if (rc != SQLITE_DONE) return framework::fail(conn.error());
    for (std::int64_t id : gone) {
      auto del = conn.prepare(kDeleteEntry);
      if (!del) return std::move(del).take_error();
      del.value()->bind(1, id);
      if (auto st = step_done(conn, *del.value()); !st) return st;
    }
  }
  if (change.rest) {
    if (auto st = put("rest", *change.rest); !st) return st;
  }
  return {};
}

}  // namespace

framework::Status save_library(const fs::path& database_path, std::string_view text) {
  if (text.size() > kMaxLibraryBytes) return framework::fail(too_large());
  // Parsed before the database is opened, so a malformed change takes no lock and touches nothing.
  auto change = read_change(text);
  if (!change) return std::move(change).take_error();
  auto opened = open_cache_connection(database_path);
  if (!opened) return std::move(opened).take_error();
  Connection& conn = *opened.value();
  if (auto st = conn.exec(sql::kLibrarySchema); !st) return st;
  // IMMEDIATE takes the write lock now, so a competing writer is met here and not halfway through
  // the change.
  if (auto st = conn.exec("BEGIN IMMEDIATE"); !st) return st;
  if (auto st = apply(conn, change.value()); !st) {
    // SQLite ends the transaction by itself on some errors, such as a full disk, and ROLLBACK
    // would then fail. The first error is the one returned.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return st;
  }
  // A COMMIT that fails because the database is busy leaves the transaction open, so it is rolled
  // back here.
  if (auto st = conn.exec("COMMIT"); !st) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return st;
  }
  return {};
}

framework::Result<std::optional<std::string>> load_library(const fs::path& database_path) {
  auto opened = open_cache_connection(database_path);
  if (!opened) return std::move(opened).take_error();
  Connection& conn = *opened.value();
  // On a database that never held a library, this lets the reads below find empty tables instead
  // of failing on missing ones.
  if (auto st = conn.exec(sql::kLibrarySchema); !st) return std::move(st).take_error();
  // One snapshot for the whole read.
  if (auto st = conn.exec("BEGIN DEFERRED"); !st) return std::move(st).take_error();
  // Called on each way out after BEGIN, so that the read transaction does not stay open.
  auto finish = [&conn] {
    if (conn.in_transaction()) (void)conn.exec("COMMIT");
  };
  auto record = [&conn](const char* key) -> framework::Result<std::optional<std::string>> {
    auto get = conn.prepare(kGetRecord);
    if (!get) return std::move(get).take_error();
    Statement& s = *get.value();
    s.bind(1, std::string_view(key));
    std::optional<std::string> value;
    const int rc = s.step();
    // The value is copied out before the reset, which invalidates the row's text.
    if (rc == SQLITE_ROW) value = s.text(0);
    s.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return framework::fail(conn.error());
    return value;
  };
  auto order_text = record("order");
  // The order record decides whether a library is stored: entries saved without one are not
  // answered.
  if (!order_text || !order_text.value()) {
    finish();
    if (!order_text) return std::move(order_text).take_error();
    return std::optional<std::string>();
  }
  auto rest = record("rest");
  if (!rest) {
    finish();
    return std::move(rest).take_error();
  }
  framework::BoundedParse order = framework::parse_bounded(**order_text, kMaxLibraryBytes);
  if (!order.ok() || !order.value.is_array()) {
    finish();
    return framework::fail("stored library: its order cannot be read");
  }
  std::string out = "{\"sounds\":[";
  bool first = true;
  for (const Json& v : order.value) {
    auto id = integer_id(v);
    if (!id) continue;
    auto select = conn.prepare(kSelectEntry);
    if (!select) {
      finish();
      return std::move(select).take_error();
    }
    Statement& s = *select.value();
    s.bind(1, *id);
    const int rc = s.step();
    // An id without a stored entry is passed over. With the order [5,9] and only 9 stored, the
    // list holds one entry.
    if (rc == SQLITE_ROW && s.column_type(0) == SQLITE_TEXT) {
      const std::string_view entry = s.text_view(0);
      // The extra 1 is for the comma, and the test comes before the copy so that the text does not
      // first grow past the bound.
      if (out.size() + entry.size() + 1 > kMaxLibraryBytes) {
        s.reset();
        finish();
        return framework::fail(too_large());
      }
      if (!first) out += ',';
      out.append(entry);
      first = false;
    }
    s.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      finish();
      return framework::fail(conn.error());
    }
  }
  finish();
  out += "],\"rest\":";
  // A library saved without a rest gets an empty object, so the answer keeps the same shape.
  out += rest.value() ? **rest : std::string("{}");
  out += '}';
  return std::optional<std::string>(std::move(out));
}

// next_ is the piece expected and count_ the total announced by piece 0. With three pieces, 0 and
// 1 answer an empty optional and 2 answers the text. After a failure or a finished text both are
// 0, so a later piece fails until a new piece 0 arrives.
framework::Result<std::optional<std::string>> TextPieces::take(std::uint64_t piece, std::uint64_t pieces,
                                                                std::string_view bytes, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  auto drop = [this] {
    // Swapping with a new string releases the memory, which clear() would normally keep.
    std::string().swap(text_);
    next_ = count_ = 0;
  };
  if (piece == 0) {
    drop();
    count_ = pieces;
  }
  // The test for 0 is needed because a first piece announcing 0 pieces would match both fields.
  if (piece != next_ || pieces != count_ || pieces == 0) {
    drop();
    return framework::fail("piece " + std::to_string(piece) + " of " + std::to_string(pieces) + " out of order");
  }
  // Written as a subtraction so that no sum can overflow; min keeps it from going below zero if
  // this call's bound is under what is already held. With a bound of 10 and 8 bytes held, 3 more
  // fail.
  if (bytes.size() > max_bytes - std::min(max_bytes, text_.size())) {
    drop();
    constexpr std::size_t mib = std::size_t{1} << 20;
    return framework::fail("larger than " + (max_bytes % mib == 0 ? std::to_string(max_bytes / mib) + " MiB"
                                                                   : std::to_string(max_bytes) + " bytes"));
  }
  text_.append(bytes);
  if (++next_ < count_) return std::optional<std::string>();
  std::string whole = std::move(text_);
  drop();
  return std::optional<std::string>(std::move(whole));
}

}  // namespace quillbarrow_lib::cache
