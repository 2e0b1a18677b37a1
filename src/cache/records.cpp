/*
 * Parses the names the cache gives its files, and keeps their rows through prepared statements on
 * the caller's connection. The parser touches no database; recovery uses it to find files that may
 * lack a record. A row is written before its file is named, marked durable after a flush, and
 * forgotten once the file is gone or was never named. Nothing here locks: callers get the
 * connection from CacheState::with_connection.
 */
#include "cache/records.hpp"

#include <charconv>

namespace quillbarrow_lib::cache {

std::optional<CacheFileName> parse_cache_file_name(std::string_view name) {
  CacheFileName out;
  if (name.size() > 6 && name.substr(name.size() - 6) == ".audio") {
    name.remove_suffix(6);
  } else if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
    name.remove_suffix(4);
    out.temporary = true;
  } else {
    return std::nullopt;
  }
  // One id character, the dash and 64 digits make the least length, 66: there the dash is at index
  // 66 - 65 = 1. Counting from the end leaves a minus sign to the id.
  if (name.size() < 66 || name[name.size() - 65] != '-') return std::nullopt;
  const std::string_view id = name.substr(0, name.size() - 65);
  const std::string_view checksum = name.substr(name.size() - 64);
  for (char c : checksum)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  // Decimal as std::to_string writes it: no plus sign, no leading zero.
  const std::string_view digits = id.substr(!id.empty() && id.front() == '-' ? 1 : 0);
  // "0" passes, but "007", "-0" and a lone "-" do not, so each id has one spelling.
  if (digits.empty() || (digits.front() == '0' && (digits.size() > 1 || id.size() > 1))) return std::nullopt;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.sound_id);
  // An id too large for 64 bits sets ec, and "12x" stops before the end; both are refused.
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  out.checksum = std::string(checksum);
  return out;
}

namespace records {

namespace {

// Runs `statement` for every name, in one transaction.
framework::Status for_names(Connection& conn, const char* statement, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  return conn.write_transaction([&]() -> framework::Status {
    for (const std::string& name : names) {
      auto prepared = conn.prepare(statement);
      if (!prepared) return std::move(prepared).take_error();
      Statement& s = *prepared.value();
      s.bind(1, name);
      const int rc = s.step();
      s.reset();
      if (rc != SQLITE_DONE) return framework::fail(conn.error());
    }
    return {};
  });
}

}  // namespace

framework::Result<std::vector<std::string>> names_of(Connection& conn, std::int64_t sound_id) {
  auto prepared = conn.prepare(sql::kNamesOfSound);
  if (!prepared) return std::move(prepared).take_error();
  Statement& s = *prepared.value();
  s.bind(1, sound_id);
  std::vector<std::string> names;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    if (s.column_type(0) == SQLITE_TEXT) names.push_back(s.text(0));
  s.reset();
  if (rc != SQLITE_DONE) return framework::fail(conn.error());
  return names;
}

framework::Result<bool> recorded(Connection& conn, const std::string& name) {
  auto prepared = conn.prepare(sql::kIsRecorded);
  if (!prepared) return std::move(prepared).take_error();
  Statement& s = *prepared.value();
  s.bind(1, name);
  const int rc = s.step();
  s.reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return framework::fail(conn.error());
  return rc == SQLITE_ROW;
}

framework::Status record(Connection& conn, const std::string& name, std::int64_t sound_id) {
  return conn.run(sql::kRecordName, name, sound_id);
}

// When pruning, call this after the unlink: a crash between the two leaves a row without a file,
// which the next pruning clears, and not a file without a row, which pruning would pass over.
framework::Status forget(Connection& conn, const std::vector<std::string>& names) {
  return for_names(conn, sql::kForgetName, names);
}

// Call this only after a successful flush: recovery takes its recorded names from the undurable
// rows, and would not re-hash one marked too early.
framework::Status mark_durable(Connection& conn, const std::vector<std::string>& names) {
  return for_names(conn, sql::kMarkDurable, names);
}

framework::Result<std::vector<std::pair<std::string, std::int64_t>>> undurable(Connection& conn) {
  auto prepared = conn.prepare(sql::kUndurable);
  if (!prepared) return std::move(prepared).take_error();
  Statement& s = *prepared.value();
  std::vector<std::pair<std::string, std::int64_t>> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    if (s.column_type(0) == SQLITE_TEXT)
      out.emplace_back(s.text(0), s.int64(1));
  s.reset();
  // An error midway discards the rows already read, so that recovery does not take a partial list
  // for the whole and remove the mark.
  if (rc != SQLITE_DONE) return framework::fail(conn.error());
  return out;
}

}  // namespace records

}  // namespace quillbarrow_lib::cache
