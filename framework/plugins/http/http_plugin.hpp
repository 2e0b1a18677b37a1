#pragma once
// HTTP requests of the page, in four steps (the page's `fetch` wrapper, web/src/platform/http.ts):
//   "http:fetch" {method, url, headers: [[name, value]…]} + the body on the byte channel → rid. The URL is
//     parsed (WHATWG) and checked against the scope here, before anything is sent.
//   "http:fetch_send" {rid} → {status, statusText, url, headers: [[name, value]…]} once the whole answer has
//     arrived. Every redirect hop is checked against the scope before any connection to it.
//   "http:fetch_read_body" {rid} → the body's bytes; the request is then forgotten.
//   "http:fetch_cancel" {rid} abandons a request (its fetch_send rejects); "http:fetch_cancel_body" {rid}
//     drops an answer whose body is not wanted.
// Cookies persist in the cookie jar ".cookies" of the local data folder (mode 0600).
#include <chrono>
#include <cstdint>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/net/transport.hpp"
#include "framework/plugin.hpp"
#include "plugins/http/http_scope.hpp"

namespace framework::plugins {

class HttpPlugin final : public Plugin {
 public:
  struct Options {
    std::optional<std::vector<UrlPattern>> scope;  // unset: the configuration's
    std::filesystem::path cookie_jar;              // empty: <local data>/.cookies
    // Test builds: the trusted certificate authorities and connection routing of every request (see
    // net::Request); empty = the system's trust store and ordinary name resolution.
    std::filesystem::path ca_file;
    std::vector<std::string> connect_to;
    // The largest response body kept for the page, counted after decoding (a compressed body may unfold to
    // far more than was sent), and the minimum rate once the response has started (see net::Request).
    std::uint64_t max_body_bytes = std::uint64_t{128} << 20;
    std::chrono::milliseconds rate_window{std::chrono::seconds(30)};
    // The whole request's deadline, earned by the bytes that move (see net::Request); shorter in tests.
    std::chrono::milliseconds deadline_floor = net::Request{}.deadline_floor;
    std::uint64_t deadline_bytes_per_second = net::Request{}.deadline_bytes_per_second;
  };
  HttpPlugin() = default;
  explicit HttpPlugin(Options options) : options_(std::move(options)) {}

  std::string name() const override { return "http"; }
  Status init(AppHandle app, const AppConfig& config) override;
  void handle(const std::string& operation, Invoke call, AppHandle app) override;

  const std::filesystem::path& cookie_jar() const { return options_.cookie_jar; }

 private:
  struct Pending;
  void create(Invoke& call);
  void send(Invoke& call, AppHandle app);
  void read_body(Invoke& call);
  void cancel(Invoke& call, bool body_only);
  Result<std::shared_ptr<Pending>> find(const Invoke& call, std::uint64_t* rid);

  Options options_;
  HttpScope scope_;
  std::string user_agent_;
  std::mutex mutex_;
  std::uint64_t last_rid_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace framework::plugins
