#pragma once
// Helpers of the cache tests: running an awaitable to its end, small file and database helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <asio.hpp>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "cache/database.hpp"
#include "framework/runtime.hpp"

namespace qbtest {

template <class T>
asio::awaitable<void> deliver_to(asio::awaitable<T> work, std::promise<T>* promise) {
  promise->set_value(co_await std::move(work));
}

// Runs `work` on the runtime and waits for its result.
template <class T>
T run(framework::Runtime& runtime, asio::awaitable<T> work) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(runtime.executor(), deliver_to(std::move(work), &promise), asio::detached);
  return future.get();
}

// Sets `flag` under `mutex` and wakes every waiter of `changed` when it goes: a scripted server holding its
// answers lets them go before it is stopped, even when a test ends early.
struct ReleaseAtEnd {
  std::mutex& mutex;
  std::condition_variable& changed;
  bool& flag;
  ~ReleaseAtEnd() {
    std::lock_guard lock(mutex);
    flag = true;
    changed.notify_all();
  }
};

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// One text column of the first row of `sql`, or "<none>" / "<null>".
inline std::string query_text(const std::filesystem::path& db, const std::string& sql) {
  auto conn = quillbarrow_lib::cache::open_cache_connection(db);
  if (!conn) return "<error: " + conn.error() + ">";
  auto st = conn.value()->prepare(sql.c_str());
  if (!st) return "<error: " + st.error() + ">";
  if (st.value()->step() != SQLITE_ROW) return "<none>";
  if (st.value()->is_null(0)) return "<null>";
  return st.value()->text(0);
}

inline void exec(const std::filesystem::path& db, const std::string& sql) {
  auto conn = quillbarrow_lib::cache::open_cache_connection(db);
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto st = conn.value()->exec(sql.c_str());
  ASSERT_TRUE(st.ok()) << st.error();
}

}  // namespace qbtest
