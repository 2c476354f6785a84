// Must not compile: VTRY on a named result would move the value out of it.
#include <string>

#include "util/expected.hpp"

std::expected<int, std::string> take(std::expected<int, std::string> named) {
  const int value = VTRY(named);
  return value;
}
