// The one value-or-error type of the code base, for the core library's fallible calls and the
// service's alike. The core never throws on any input; every failure travels back as the error
// half of a result. `result<void, E>` is the form for calls that produce nothing but can fail.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tidemark {

// Wraps an error value so that `return fail(e);` selects the error half of a result even when
// the value and error types are the same.
template <class E>
struct failure {
  E error;
};

template <class E>
failure<std::decay_t<E>> fail(E&& error) {
  return failure<std::decay_t<E>>{std::forward<E>(error)};
}

// Holds either a T or an E. Usage: `if (r) use(*r); else report(r.error());`.
// Reading the half that is not held is a programming error, never an input's fault: every
// accessor checks, in every build, and throws std::bad_variant_access (a panic of the task, or
// a crash report in a fuzzer) rather than reading the wrong half.
template <class T, class E>
class [[nodiscard]] result {
 public:
  using value_type = T;
  using error_type = E;

  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  result(failure<U> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success carries nothing: `return {};` succeeds, `return fail(e);` fails, and callers read
// `if (!r) report(r.error());`. `error()` on a success throws std::bad_optional_access.
template <class E>
class [[nodiscard]] result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  result() = default;
  template <class U>
  result(failure<U> f) : error_(std::in_place, std::move(f.error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  E& error() & { return error_.value(); }
  const E& error() const& { return error_.value(); }
  E&& error() && { return std::move(error_).value(); }

 private:
  std::optional<E> error_;
};

}  // namespace tidemark
