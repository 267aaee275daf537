#pragma once
// Errors are values: an empty Error is success, otherwise it carries one fixed text.
// Result<T> holds either a value or an Error.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorbex {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit Error(const char* text) : Error(std::string(text)) {}

  explicit operator bool() const { return text_ != nullptr; }
  bool ok() const { return text_ == nullptr; }
  const std::string& text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  // Identity: two copies of one error value compare equal, as package-level error values do.
  bool same(const Error& o) const { return text_ == o.text_; }
  friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

 private:
  std::shared_ptr<const std::string> text_;
};

template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}               // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::move(e)) {}           // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorbex
