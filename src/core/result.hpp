#pragma once
// The one shape of an expected failure inside the program: a `Result<T>` holds either the value
// or a `Failure` with a readable text ("connection refused", "relay closed the connection"...).
// The text is what a log line or the status line shows, so whoever makes a Failure masks any
// secret in it first (log::mask_api_key). Exceptions are kept for the fatal paths that end the
// program.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace depthscope::core {

// Why something expected did not happen, in words for the user.
struct Failure {
  std::string text;

  bool operator==(const Failure&) const = default;
};

// A Failure from any text-like value, for `return fail("...")` / `return fail(fmt::format(...))`.
inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// Either a T or a Failure. Converts implicitly from both, so a function returning Result<T>
// can `return value;` and `return fail("why");`. E is Failure or a type derived from it that
// adds what a caller decides on (a kind of failure), its text staying the readable one.
template <typename T, typename E = Failure>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Failure>, "Result<Failure> is ambiguous");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, E>, "Result<E, E> is ambiguous");
  static_assert(std::is_base_of_v<Failure, E>, "a failure type is a Failure");

 public:
  template <typename U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, Failure> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, E> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT
  // A value-initialised T, as std::expected does (Asio's co_spawn makes one when the
  // coroutine ends with an exception).
  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // The value; only when has_value().
  T& value() & { return *std::get_if<0>(&state_); }
  const T& value() const& { return *std::get_if<0>(&state_); }
  T&& value() && { return std::move(*std::get_if<0>(&state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure; only when !has_value().
  const E& failure() const& { return *std::get_if<1>(&state_); }
  E&& failure() && { return std::move(*std::get_if<1>(&state_)); }
  // The failure's text; only when !has_value().
  const std::string& error() const { return failure().text; }

 private:
  std::variant<T, E> state_;
};

// Success without a value, or a Failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), failed_(true) {}  // NOLINT

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }

  const Failure& failure() const& { return failure_; }
  Failure&& failure() && { return std::move(failure_); }
  const std::string& error() const { return failure_.text; }

 private:
  Failure failure_;
  bool failed_ = false;
};

// A successful Result<void>, for `return ok();`.
inline Result<void> ok() { return {}; }

}  // namespace depthscope::core
