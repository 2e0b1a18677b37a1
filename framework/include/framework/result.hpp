/*
 * Carries both outcomes of a call in one return type: a function returns a plain value or
 * fail(text), and the implicit constructors wrap either. Callers check ok() before reading, and
 * take_error() moves the message out so it can be returned as a Result of another type.
 */
#pragma once
// Failures are values: every fallible operation of the framework and the application returns a Result,
// either a value or one message text.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace framework {

struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading a failed result trips the assert; with NDEBUG defined, std::get throws
  // std::bad_variant_access instead.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // A default-constructed status is a success, so `return {};` ends a function that has nothing to
  // report.
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  // Kept apart from the text, so a failure with an empty message still counts as one.
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace framework
