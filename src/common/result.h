#pragma once
// Value-or-error results. An Error is one English sentence, optionally wrapping the error that
// caused it; what() joins the chain with ": ".

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorvel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // The top-level sentence, without its causes.
  const std::string& message() const { return message_; }
  // The cause this error wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The sentence followed by every cause, joined by ": ".
  std::string what() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
      out += ": ";
      out += c->message_;
    }
    return out;
  }

  // Wraps this error under a new top-level sentence.
  Error context(std::string message) const& { return Error(std::move(message), *this); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The text of an errno value, as the system words it, with its number: "No such file or
// directory (os error 2)".
std::string os_error_text(int errnum);
inline std::unexpected<Error> fail_errno(int errnum) { return fail(os_error_text(errnum)); }

}  // namespace quorvel

// Early return for Result-returning functions: TRY(value, expr) declares `value`.
#define QUORVEL_CONCAT_(a, b) a##b
#define QUORVEL_CONCAT(a, b) QUORVEL_CONCAT_(a, b)
#define TRY_ASSIGN_(tmp, decl, expr)                                   \
  auto tmp = (expr);                                                   \
  if (!tmp) return ::std::unexpected<::quorvel::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define TRY(decl, expr) TRY_ASSIGN_(QUORVEL_CONCAT(try_tmp_, __LINE__), decl, expr)
#define TRY_VOID(expr)                                                               \
  do {                                                                               \
    auto try_void_tmp_ = (expr);                                                     \
    if (!try_void_tmp_) return ::std::unexpected<::quorvel::Error>(std::move(try_void_tmp_).error()); \
  } while (0)
