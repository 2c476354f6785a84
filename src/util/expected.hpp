#pragma once
// Early return over std::expected: VTRY(expr) yields the value of a successful
// expression or returns its error from the enclosing function. VTRY_VOID does the
// same for expected<void, E>.
#include <expected>
#include <utility>

#define VTRY(expr)                                                         \
  ({                                                                       \
    auto&& vtry_result_ = (expr);                                          \
    if (!vtry_result_) return std::unexpected(std::move(vtry_result_).error()); \
    std::move(*vtry_result_);                                              \
  })

#define VTRY_VOID(expr)                                                    \
  do {                                                                     \
    auto&& vtry_result_ = (expr);                                          \
    if (!vtry_result_) return std::unexpected(std::move(vtry_result_).error()); \
  } while (0)
