#pragma once
// A command call from the page: a name, a JSON object of arguments, an optional byte body, and the channel
// through which exactly one answer goes back.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/json.hpp"

namespace framework {

// The answer side of one call. Thread-safe: any thread may answer; only the first answer is delivered and
// later ones are ignored (and reported by the return value).
class Responder {
 public:
  virtual ~Responder() = default;

  bool resolve(Json value) { return answer(true, std::move(value)); }
  // A rejection reaches the page as the plain message text.
  bool reject(std::string message) { return answer(false, Json(std::move(message))); }
  // Resolves with raw bytes (delivered as an ArrayBuffer on the byte channel, as an array of numbers on the
  // JSON channel).
  bool resolve_bytes(std::vector<unsigned char> bytes) {
    if (answered_.exchange(true)) return false;
    deliver_bytes(std::move(bytes));
    return true;
  }
  // Resolves with a value given as JSON text, delivered as written (a record whose keys keep their order).
  bool resolve_json_text(std::string text) {
    if (answered_.exchange(true)) return false;
    deliver_json_text(std::move(text));
    return true;
  }
  bool answered() const { return answered_.load(); }

 protected:
  virtual void deliver(bool ok, Json payload) = 0;
  virtual void deliver_json_text(std::string text) {
    deliver(true, Json::parse(text, nullptr, false));
  }
  virtual void deliver_bytes(std::vector<unsigned char> bytes) {
    deliver(true, Json(std::move(bytes)));
  }

 private:
  bool answer(bool ok, Json payload) {
    if (answered_.exchange(true)) return false;
    deliver(ok, std::move(payload));
    return true;
  }
  std::atomic<bool> answered_{false};
};

// A responder that hands the answer to a function; used by tests and by in-process callers.
class CallbackResponder final : public Responder {
 public:
  using Fn = std::function<void(bool ok, Json payload)>;
  explicit CallbackResponder(Fn fn) : fn_(std::move(fn)) {}

 protected:
  void deliver(bool ok, Json payload) override { fn_(ok, std::move(payload)); }

 private:
  Fn fn_;
};

struct Invoke {
  std::string command;
  Json args = Json::object();
  // Raw request body, when the call came through the byte channel (large uploads, file writes).
  std::shared_ptr<const std::vector<unsigned char>> body;
  std::string window_label = "main";
  std::shared_ptr<Responder> responder;
};

}  // namespace framework
