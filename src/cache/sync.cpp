#include "cache/sync.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "cache/paths.hpp"
#include "cache/records.hpp"

namespace quillbarrow_lib::cache {

namespace fs = std::filesystem;
using framework::Json;

namespace {

constexpr const char* kInvalidId = "Identifiant de son invalide";

// An integer within the signed 64-bit range (a number with a fraction or an exponent is not one).
std::optional<std::int64_t> as_id(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::string_view text_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// Ends the transaction after a failure: rolls back when still inside it, then answers the text.
framework::Error abandon(Connection& conn, std::string text) {
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return framework::fail(std::move(text));
}

}  // namespace

framework::Result<Json> apply_sync_delta(const CachePaths& paths, Json delta, std::chrono::milliseconds busy_timeout,
                                         SyncAnswer answer) {
  auto opened = open_cache_connection(paths.database_path, busy_timeout);
  if (!opened) return std::move(opened).take_error();
  Connection& a = *opened.value();
  if (auto st = a.exec("BEGIN DEFERRED"); !st) return std::move(st).take_error();

  // Deletions. The files go only once the transaction has committed: the names the cache recorded for each
  // deleted sound, and no other (the audio folder may be the member's own, through a link).
  std::vector<std::string> doomed_files;
  if (delta.is_object()) {
    auto deleted = delta.find("deletedSoundIds");
    if (deleted != delta.end() && deleted->is_array()) {
      for (const Json& element : *deleted) {
        auto id = as_id(element);
        if (!id) continue;
        auto names = records::names_of(a, *id);
        if (!names) return abandon(a, names.error());
        doomed_files.insert(doomed_files.end(), names->begin(), names->end());
        auto del = a.prepare(sql::kDelete);
        if (!del) return abandon(a, del.error());
        del.value()->bind(1, *id);
        int rc = del.value()->step();
        del.value()->reset();
        if (rc != SQLITE_DONE) return abandon(a, a.error());
      }
    }
  }

  // Upserts. Each element keeps the text stored for it, so that the read-back can answer the element itself
  // instead of parsing the same text again.
  struct Upserted {
    std::int64_t id;
    Json* element;
    std::string payload;
  };
  std::vector<Upserted> upserted;
  if (delta.is_object()) {
    auto sounds = delta.find("sounds");
    if (sounds != delta.end() && sounds->is_array()) {
      upserted.reserve(sounds->size());
      for (Json& element : *sounds) {
        if (!element.is_object()) return abandon(a, kInvalidId);
        auto id_it = element.find("id");
        auto id = id_it == element.end() ? std::nullopt : as_id(*id_it);
        if (!id) return abandon(a, kInvalidId);
        // Where the file lies is ours to say: a path sent by the server is not kept.
        element.erase("localPath");
        std::string payload;
        try {
          payload = element.dump();
        } catch (const std::exception& e) {
          return abandon(a, e.what());
        }
        auto up = a.prepare(sql::kUpsert);
        if (!up) return abandon(a, up.error());
        Statement& s = *up.value();
        s.bind(1, *id);
        s.bind(2, payload);
        s.bind(3, text_or_empty(element, "checksum"));
        s.bind(4, text_or_empty(element, "updatedAt"));
        int rc = s.step();
        s.reset();
        if (rc != SQLITE_DONE) return abandon(a, a.error());
        if (answer != SyncAnswer::Sounds) payload.clear();  // only the sounds' answer compares it
        upserted.push_back(Upserted{*id, &element, std::move(payload)});
      }
    }
  }

  if (auto st = a.exec("COMMIT"); !st) return abandon(a, st.error());

  std::vector<std::string> removed;
  for (const std::string& name : doomed_files) {
    const fs::path file = paths.audio_dir / name;
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) removed.push_back(name);
  }
  // A name that could not be removed stays recorded; the answer does not depend on it.
  (void)records::forget(a, removed);

  // Read-back on a second connection: the committed state.
  auto opened_b = open_cache_connection(paths.database_path, busy_timeout);
  if (!opened_b) return std::move(opened_b).take_error();
  Connection& b = *opened_b.value();
  // One read transaction for the whole read-back: one snapshot, and no lock round trip per sound.
  const bool snapshot = b.exec("BEGIN DEFERRED").ok();
  if (answer == SyncAnswer::CachedPaths) {
    Json cached = Json::object();
    for (const Upserted& u : upserted) {
      auto select = b.prepare(sql::kSelectLocalPath);
      if (!select) continue;
      Statement& s = *select.value();
      s.bind(1, u.id);
      if (s.step() == SQLITE_ROW && s.column_type(0) == SQLITE_TEXT) {
        std::string path = s.text(0);
        if (directly_inside(fs::path(path), paths.audio_dir)) cached[std::to_string(u.id)] = std::move(path);
      }
      s.reset();
    }
    if (snapshot) (void)b.exec("COMMIT");
    return cached;
  }
  Json result = Json::array();
  for (Upserted& u : upserted) {
    auto select = b.prepare(sql::kSelectPayload);
    if (!select) continue;
    Statement& s = *select.value();
    s.bind(1, u.id);
    if (s.step() != SQLITE_ROW || s.column_type(0) != SQLITE_TEXT ||
        (s.column_type(1) != SQLITE_TEXT && s.column_type(1) != SQLITE_NULL)) {
      s.reset();
      continue;
    }
    std::optional<std::string> local_path;
    if (s.column_type(1) == SQLITE_TEXT) local_path = s.text(1);
    Json sound;
    if (s.text_view(0) == u.payload) {
      // The row holds this element's own text: the element is what parsing it would give.
      sound = std::move(*u.element);
    } else {
      try {
        sound = Json::parse(s.text_view(0));
      } catch (const std::exception& e) {
        s.reset();
        if (snapshot) (void)b.exec("COMMIT");
        return framework::fail(e.what());
      }
    }
    s.reset();
    if (local_path && sound.is_object() && directly_inside(fs::path(*local_path), paths.audio_dir))
      sound["localPath"] = *local_path;
    result.push_back(std::move(sound));
  }
  if (snapshot) (void)b.exec("COMMIT");
  return result;
}

}  // namespace quillbarrow_lib::cache
