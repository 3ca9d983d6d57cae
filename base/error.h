// Errors are values: a fixed English text, an optional cause, and an identity that
// survives copies so sentinels can be recognised anywhere in a wrap chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  // The empty Error means "no error"; it converts to false.
  Error() = default;
  // A new error with its own identity (use for sentinels and leaf failures).
  explicit Error(std::string text);
  // A new error whose whole text is given, wrapping cause (Is/As look through it).
  Error(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, as Go's err.Error() would print it. Empty for no error.
  const std::string& What() const;
  // The wrapped error, or the empty Error.
  Error Cause() const;

  // True when this error or any error it wraps is the very same error as target.
  bool Is(const Error& target) const;

  // The typed payload of the first error in the chain that carries a T.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n->payload && n->payload_type == std::type_index(typeid(T))) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

  // An error carrying a typed value (a TallyPrime failure, an info-query error ...).
  template <class T>
  static Error Typed(T value, std::string text, Error cause = {}) {
    Error e(std::move(text), std::move(cause));
    e.node_->payload = std::make_shared<T>(std::move(value));
    e.node_->payload_type = std::type_index(typeid(T));
    return e;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };
  std::shared_ptr<Node> node_;
};

// "step: cause" with the step's fixed wording.
Error Wrap(std::string_view step, const Error& cause);

// std::expected with the one addition that a caller cannot drop it unread: every
// function returning a Result or a Status is [[nodiscard]] through its type, lambdas
// included. It converts both ways with std::expected<T, Error> and keeps all of its
// members, so code written against std::expected is unchanged. A result that really
// may be ignored is written `(void)f();` beside a comment saying why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  constexpr Result() = default;
  constexpr Result(const Base& b) : Base(b) {}
  constexpr Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline Status Ok() { return {}; }

// The error of a Status/Result, or the empty Error when it succeeded.
template <class T>
Error ErrOf(const std::expected<T, Error>& r) {
  return r.has_value() ? Error() : r.error();
}

// Go's %q of a string: double quotes with Go's escapes (\n, \t, \", \\, \xNN for
// bytes that are not UTF-8, \uNNNN / \UNNNNNNNN for non-printable runes).
std::string Quote(std::string_view s);

}  // namespace base
