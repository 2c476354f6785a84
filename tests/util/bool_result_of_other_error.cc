// Must not compile: a bool result of another error type would become the
// value has_value() instead of being converted.
#include <expected>
#include <string>

#include "util/expected.hpp"

struct OtherError {};
struct MainError {
  MainError(OtherError) {}
};

util::Expected<bool, MainError> read_flag(util::Expected<bool, OtherError> step) { return step; }
