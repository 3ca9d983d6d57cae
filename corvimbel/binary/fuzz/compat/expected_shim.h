// Force-included when the fuzz harness is built with a clang whose concepts support
// is too old for libstdc++'s <expected> (clang 14 with libstdc++ 12 leaves it empty).
// Provides just the part of std::expected that this code base uses; with a compiler
// that has the real one it adds nothing.
#pragma once

#include <expected>

#ifndef __cpp_lib_expected
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // The first condition keeps this forwarding constructor from taking over copies: a non-const
  // unexpected would otherwise match it better than the copy constructor.
  template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// Lets the error type be deduced from the argument. It is taken by value, so a string literal
// gives unexpected<const char*>, not an array.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Carries its own copy of the error, so a handler can read it after the expected object is gone.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

// The variant's index tells the state: 0 is a value, 1 an error. Access goes by index and not by
// type, so T and E may be the same type.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  // Starts as a success holding a value-initialized T, for example 0 for int.
  constexpr expected() : v_(in_place_index<0>) {}
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    // Destroys whatever is held before building the new error, so references obtained earlier from
    // * or error() no longer hold.
    v_.template emplace<1>(u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    v_.template emplace<1>(std::move(u).error());
    return *this;
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // While an error is held, this throws std::bad_variant_access, whereas value() throws
  // bad_expected_access with the error inside. error() likewise throws std::bad_variant_access
  // while a value is held.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & {
    check();
    return std::get<0>(v_);
  }
  constexpr const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  constexpr T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  // Copies the held value, so T must be copyable. The fallback is converted only when there is an
  // error, but the caller has evaluated it either way.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }

 private:
  void check() const {
    if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_));
  }
  variant<T, E> v_;
};

// A variant cannot hold void, so a flag and a separate error replace it. E must be default
// constructible, because the error member exists on success too; error() then returns it without
// throwing, unlike in the general template.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(u.error()), has_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()), has_(false) {}
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    // The error is stored before the flag changes, so if the copy throws, has_value() still gives
    // its earlier answer.
    e_ = u.error();
    has_ = false;
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    e_ = std::move(u).error();
    has_ = false;
    return *this;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_) throw bad_expected_access<E>(e_);
  }
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }

 private:
  E e_{};
  bool has_ = true;
};

}  // namespace std
#endif
