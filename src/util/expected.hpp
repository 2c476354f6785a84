#pragma once
// Early return over std::expected: VTRY(expr) yields the value of a successful
// expression or returns its error from the enclosing function. VTRY_VOID does the
// same for expected<void, E>. Both take a temporary (or std::move of a named
// result) only: on a named result VTRY would move the value out of the caller's
// object behind its back, so a plain lvalue does not compile.
//
// VERIFY(cond, message) states an invariant: when it does not hold, the program
// prints the message with its place and stops at once, instead of running on
// with state it was never built for. It is for the impossible, never for input.
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <type_traits>
#include <utility>

// `auto&&` binds an lvalue as T& and a temporary as T&&: the reference kind is
// the expression's value category, read without evaluating it twice.
#define VTRY_REFUSE_LVALUE_(result)                            \
  static_assert(!std::is_lvalue_reference_v<decltype(result)>, \
                "VTRY takes a temporary result; std::move a named one to show it is consumed")

#define VTRY(expr)                                                              \
  ({                                                                            \
    auto&& vtry_result_ = (expr);                                               \
    VTRY_REFUSE_LVALUE_(vtry_result_);                                          \
    if (!vtry_result_) return std::unexpected(std::move(vtry_result_).error()); \
    std::move(*vtry_result_);                                                   \
  })

#define VTRY_VOID(expr)                                                         \
  do {                                                                          \
    auto&& vtry_result_ = (expr);                                               \
    VTRY_REFUSE_LVALUE_(vtry_result_);                                          \
    if (!vtry_result_) return std::unexpected(std::move(vtry_result_).error()); \
  } while (0)

namespace util {

// std::expected that may not be dropped unread: a failure nobody looked at is a
// lost failure. Converts from and to the plain std::expected of the same types.
template <typename T>
struct ExpectedErrorOf {};
template <typename T, typename E>
struct ExpectedErrorOf<std::expected<T, E>> {
  using type = E;
};

template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Expected(std::expected<T, E> plain) : std::expected<T, E>(std::move(plain)) {}

  // A result of bool with another error type would become the value
  // has_value() through bool's constructor, so a failed step would read as
  // "true". Such a conversion does not compile; VTRY the other result instead.
  template <typename Other>
    requires(std::is_same_v<T, bool> && std::is_base_of_v<std::expected<bool, typename Other::error_type>,
                                                           std::remove_cvref_t<Other>> &&
             !std::is_same_v<typename std::remove_cvref_t<Other>::error_type, E>)
  Expected(Other&&) = delete;
};

}  // namespace util

namespace util::detail {
[[noreturn]] inline void verify_failed(const char* condition, const char* message, const char* file, int line) {
  std::fprintf(stderr, "[Velmorant] internal error: %s (%s) at %s:%d\n", message, condition, file, line);
  std::abort();
}
}  // namespace util::detail

#define VERIFY(cond, message)                                            \
  do {                                                                   \
    if (!(cond)) [[unlikely]]                                            \
      ::util::detail::verify_failed(#cond, message, __FILE__, __LINE__); \
  } while (0)
