// Benchmarks of the sound cache, run by bench/cases/cache-*: apply_sync_delta with 5,000 sounds against bare
// SQLite upserts of the same rows, and cache_sound of a 100 MiB file against `curl | sha256sum` of the same
// bytes from the same local server. Each prints one markdown section.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "cache/sounds.hpp"
#include "cache/sync.hpp"
#include "cache_test_util.hpp"
#include "test_app.hpp"
#include "test_server.hpp"

namespace {

namespace fs = std::filesystem;
using framework::Json;
using namespace quillbarrow_lib::cache;
using Clock = std::chrono::steady_clock;

// The steady clock doesn't jump when the system time is changed, and the double count keeps
// fractions of a millisecond.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's samples in run order. The list must not be empty.
// With an odd number of runs this is the true middle: 5 samples give index 2, 3 give index 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ids run from 1 to count whatever the version, so a delta of version 2 hits the rows that version
// 1 inserted. The version changes only the checksum and updatedAt: sound 1 hashes "32" in version
// 1 and "33" in version 2.
Json library(int count, int version) {
  Json sounds = Json::array();
  for (int i = 1; i <= count; ++i) {
    sounds.push_back({{"id", i},
                      {"name", "Son numéro " + std::to_string(i)},
                      {"category", {{"id", i % 12}, {"name", "Catégorie " + std::to_string(i % 12)}}},
                      {"tags", {"drôle", "court", "tag" + std::to_string(i % 50)}},
                      {"emoji", "🎺"},
                      {"checksum", qbtest::sha256_hex(std::to_string(i * 31 + version))},
                      {"coverUrl", i % 3 ? Json(nullptr) : Json("/api/sounds/" + std::to_string(i) + "/cover")},
                      {"volume", 100},
                      {"favorite", i % 7 == 0},
                      {"shortcut", nullptr},
                      {"durationMs", 1000 + i},
                      {"updatedAt", "2026-12-16T10:00:" + std::to_string(version) + "Z"}});
  }
  // No deletions and no categories, so the sync has only sound rows to apply.
  return Json{{"sounds", sounds}, {"deletedSoundIds", Json::array()}, {"categories", Json::array()}, {"cursor", "c"}};
}

// The floor: the same rows upserted with one prepared statement in one transaction, no JSON work.
double bare_upserts(const CachePaths& paths, const Json& delta) {
  // The rows are serialised before the clock starts, which keeps the cost of dump() out of the
  // baseline. Opening the connection is inside the timed part.
  std::vector<std::tuple<std::int64_t, std::string, std::string, std::string>> rows;
  for (const auto& s : delta["sounds"]) rows.emplace_back(s["id"].get<std::int64_t>(), s.dump(), s["checksum"], s["updatedAt"]);
  auto start = Clock::now();
  auto conn = open_cache_connection(paths.database_path);
  (void)conn.value()->exec("BEGIN DEFERRED");
  for (const auto& [id, payload, checksum, stamp] : rows) {
    auto st = conn.value()->prepare(sql::kUpsert);
    Statement& s = *st.value();
    s.bind(1, id);
    s.bind(2, payload);
    s.bind(3, checksum);
    s.bind(4, stamp);
    s.step();
    // SQLite refuses new bindings on a statement that was stepped and not reset.
    s.reset();
  }
  (void)conn.value()->exec("COMMIT");
  return ms_since(start);
}

int sync_bench() {
  const int kSounds = 5000, kRuns = 5;
  std::vector<double> first, again, bare;
  Json v1 = library(kSounds, 1), v2 = library(kSounds, 2);
  // Each run gets a new folder, so the first delta meets an empty database and the second finds
  // all its ids present.
  for (int run = 0; run < kRuns; ++run) {
    qbtest::TempDir dir;
    auto paths = init_cache(dir.path()).value();
    // The command receives the delta as decoded JSON and hands it over: the copies are made untimed.
    Json d1 = v1, d2 = v2;
    auto start = Clock::now();
    auto r = apply_sync_delta(paths, std::move(d1));
    first.push_back(ms_since(start));
    // A failed sync, or one that doesn't return an entry for each sound, ends the benchmark before
    // a table is printed.
    if (!r || r->size() != static_cast<size_t>(kSounds)) return 1;
    start = Clock::now();
    r = apply_sync_delta(paths, std::move(d2));
    again.push_back(ms_since(start));
    // A second folder lets the baseline insert into an empty database as well. v1 is still intact
    // here because only its copy was moved.
    qbtest::TempDir dir2;
    bare.push_back(bare_upserts(init_cache(dir2.path()).value(), v1));
  }
  std::printf("## Cache: apply_sync_delta with 5,000 sounds\n\n");
  std::printf("| case | apply_sync_delta (median of %d) | baseline: bare SQLite upserts of the same rows | ratio | goal |\n", kRuns);
  std::printf("|---|---|---|---|---|\n");
  std::printf("| first sync (5,000 inserts) | %.1f ms | %.1f ms | %.2fx | < 150 ms |\n", median(first), median(bare),
              median(first) / median(bare));
  // The updates are compared with the same insert baseline as the first sync.
  std::printf("| full change (5,000 updates) | %.1f ms | %.1f ms | %.2fx | < 150 ms |\n\n", median(again), median(bare),
              median(again) / median(bare));
  // An HTML comment stays hidden in rendered markdown; it carries the two medians in milliseconds,
  // ours first.
  std::printf("<!-- qb-figure sync-delta-first %.2f %.2f -->\n", median(first), median(bare));
  std::printf("<!-- qb-figure sync-delta-change %.2f %.2f -->\n", median(again), median(bare));
  return 0;
}

int throughput_bench() {
  const std::size_t kSize = 100u << 20;
  // A build refuses sounds past its upload limit, downloads too: this one is measured where the limit allows it.
  if (quillbarrow_lib::cache::kMaxSoundBytes < kSize) {
    std::printf("## Cache: cache_sound throughput, 100 MiB from a local server\n\nSkipped: this build takes sounds of "
                "at most %llu MiB (configure with -DQB_UPLOAD_LIMIT_MIB=100 to measure it).\n\n",
                static_cast<unsigned long long>(quillbarrow_lib::cache::kMaxSoundBytes >> 20));
    // A skipped measurement counts as success.
    return 0;
  }
  const int kRuns = 3;
  std::string body(kSize, '\0');
  std::mt19937_64 rng(42);
  // Fills the body 8 bytes at a time from a fixed seed, so the content is the same in every run.
  // 100 MiB divides by 8, so no tail is left unfilled.
  for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&body[i], &v, 8);
  }
  const std::string sum = qbtest::sha256_hex(body);
  // The handler refers to body without copying it, so body must outlive the server; declaring it
  // earlier ensures that.
  qbtest::TestServer server([&](const qbtest::HttpRequest&, qbtest::Connection& c) { c.respond(200, "OK", body); });
  qbtest::TempDir dir;
  auto paths = init_cache(dir.path()).value();
  framework::Runtime runtime(2, 2);
  std::vector<double> ours, baseline;
  for (int run = 0; run < kRuns; ++run) {
    // Removes the audio file of the previous run, while the database and paths carry over.
    fs::remove_all(paths.audio_dir);
    fs::create_directories(paths.audio_dir);
    FetchOptions options;
    auto start = Clock::now();
    auto r = qbtest::run(runtime, cache_sound(runtime, paths, 1, server.url("/big"), std::nullopt, sum,
                                              std::move(options), kBusyTimeout));
    ours.push_back(ms_since(start));
    if (!r) {
      std::fprintf(stderr, "cache_sound failed: %s\n", r.error().c_str());
      return 1;
    }
    std::string cmd = "curl -s " + server.url("/big") + " | sha256sum > /dev/null";
    // The baseline time includes starting the shell and both processes.
    start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    baseline.push_back(ms_since(start));
  }
  double o = median(ours), b = median(baseline);
  std::printf("## Cache: cache_sound throughput, 100 MiB from a local server\n\n");
  std::printf("| cache_sound (download, SHA-256, write, rename, record; median of %d) | baseline: `curl | sha256sum` | ratio | goal |\n", kRuns);
  std::printf("|---|---|---|---|\n");
  // Milliseconds become MiB/s: 500 ms gives 100 / 0.5 = 200.
  std::printf("| %.0f ms (%.0f MiB/s) | %.0f ms (%.0f MiB/s) | %.2fx | within 1.3x |\n\n", o, 100 / (o / 1000), b,
              100 / (b / 1000), o / b);
  std::printf("<!-- qb-figure cache-100mib %.1f %.1f -->\n", o, b);
  return 0;
}

}  // namespace

// Exit codes: 0 for a finished or skipped benchmark, 1 for a failed one, 2 for a missing or
// unknown mode.
int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "";
  if (which == "sync") return sync_bench();
  if (which == "throughput") return throughput_bench();
  std::fprintf(stderr, "usage: cache_bench sync|throughput\n");
  return 2;
}
