#pragma once
// The error of the transducer model code: a kind and a message, shown as the kind's prefix followed
// by the message ("Config error: vocab.txt not found in /models/parakeet-v3").

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/result.h"

namespace quorvel {

enum class ParakeetErrorKind { OnnxRuntimeError, AudioError, ModelError, ConfigError };

struct ParakeetError {
  ParakeetErrorKind kind;
  std::string message;

  std::string display() const;
  // As the program's general error, for callers outside the transducer code.
  Error to_error() const { return Error(display()); }
};

template <typename T = void>
using ParakeetResult = std::expected<T, ParakeetError>;

template <typename... Args>
std::unexpected<ParakeetError> parakeet_fail(ParakeetErrorKind kind, fmt::format_string<Args...> f,
                                             Args&&... args) {
  return std::unexpected<ParakeetError>(
      ParakeetError{kind, fmt::format(f, std::forward<Args>(args)...)});
}

}  // namespace quorvel

// Early returns for ParakeetResult-returning functions, like TRY and TRY_VOID.
#define PARAKEET_TRY(decl, expr) TRY_ASSIGN_PARAKEET_(QUORVEL_CONCAT(parakeet_tmp_, __LINE__), decl, expr)
#define TRY_ASSIGN_PARAKEET_(tmp, decl, expr)                          \
  auto tmp = (expr);                                                   \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());          \
  decl = std::move(*tmp)
#define PARAKEET_TRY_VOID(expr)                                                        \
  do {                                                                                 \
    auto parakeet_void_tmp_ = (expr);                                                  \
    if (!parakeet_void_tmp_) return ::std::unexpected(std::move(parakeet_void_tmp_).error()); \
  } while (0)
